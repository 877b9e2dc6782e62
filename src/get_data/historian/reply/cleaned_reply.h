// What the reader of cleaned-data replies gives: the array and the counts it
// read, or else the text it leaves to json.loads. The grammar that fills
// them and the callers that use them both include it; README.md in this
// folder says which replies are read how.
#pragma once

#include "common/ref.h"

#include <optional>

namespace get_data {

// Whether the sample counts of the reply are read.
enum class Counts { skip, read };

struct CleanedReply {
    Ref data;          // np.array(list(content["ClearData"])).T: one column per item
    Ref before_count;  // content["BeforeCleanSamNum"], read after the array is built
    Ref after_count;   // content["AfterCleanSamNum"]
};

// What the reader gives: the reply it read, or, where it gave up, what the
// caller decodes with json.loads: `loads` (the namespace's json.loads) and
// the body as response.text gives it.
struct FetchedReply {
    std::optional<CleanedReply> direct;
    Ref loads;
    Ref text;
};

}  // namespace get_data
