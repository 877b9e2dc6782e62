// clean_clean_data: cleaned data for a record the caller assembles, with the
// sample counts before and after cleaning.
#include "cleaning/assembly.h"
#include "cleaning/condition.h"
#include "cleaning/functions.h"
#include "cleaning/limit_check.h"
#include "common/explanation.h"
#include "common/http.h"
#include "common/text.h"
#include "historian/address_forms.h"
#include "historian/cleaning_service.h"
#include "historian/reply/reader.h"

namespace get_data {

namespace {

// The service's count parameter for a sampling period.
long dcount_for(PyObject* interval) {
    // Each row pairs a period with its count: 100000 gives 6, while a period in no row, such as
    // 60000, falls through to 4.
    static const long kTable[][2] = {{10000, 60}, {100000, 6}, {300000, 5}};
    for (const auto& row : kTable) {
        if (equals(interval, integer(row[0]))) {
            return row[1];
        }
    }
    return 4;
}

}  // namespace

Ref clean_clean_data(const Module& m, PyObject* info, PyObject* interval_use) {
    Ref train_data = item(info, "Train_Data");
    Ref condition = equality_as_service_writes_it(item(info, "conditon"));
    Ref times = split_exact(item(train_data, "time"), ";");
    Ref points = split_exact(item(train_data, "points"), ",");
    // Without interval_use the record's own interval is never read, so it may be absent; the fixed
    // 300000 then gives a count of 5.
    Ref interval = truth(interval_use) ? item(train_data, "interval") : integer(300000);
    long dcount = dcount_for(interval);
    Ref dead = split_exact(item(train_data, "dead"), ",");
    Ref limit = split_exact(item(train_data, "limit"), ",");
    Ref uplower = split_exact(item(train_data, "uplow"), ";");
    long count = 0;
    Ref items_info = new_list();
    Ref pieces = new_list();
    Ref set = text("1");
    Py_ssize_t point_count = length(points);
    // The points set the length: dead and limit are read at the same index for each, so a shorter
    // list raises IndexError and surplus entries are ignored. The uplow pair is read only where
    // limit is "1".
    for (Py_ssize_t i = 0; i < point_count; ++i) {
        Ref name = item(points, i);
        Ref clear_dead_zone = text(equals(item(dead, i), set) ? "true" : "false");
        if (equals(item(limit, i), set)) {
            Ref limits = split_exact(item(uplower, i), ",");
            // The namespace may hold another is_number, so its result is compared with True; a
            // result that is merely truthy, such as a non-empty text, adds no bounds.
            if (equals(limit_check(m, limits), Py_True)) {
                ++count;
                append_bounds(
                    pieces, [&] { return item(points, i); }, [&] { return item(limits, 0); },
                    [&] { return item(limits, 1); });
            } else {
                warn_rejected_limits(
                    "clean_clean_data", name, item(uplower, i),
                    Ref::own(PyUnicode_FromFormat("pair %zd of info[\"Train_Data\"][\"uplow\"]", i + 1)));
            }
        }
        // Reached for rejected limits too: the point stays in the query and only its bounds are
        // left out.
        append(items_info, item_entry(name, clear_dead_zone));
    }
    // One point P with limits "0,10" and condition c gives "[P]>0 and [P]<10  and (c)"; with no
    // bounds at all it is "1==1 and (c)". The parentheses keep an "or" inside the condition from
    // escaping the bounds.
    Ref constraint = without_newlines(concat({bounds_part(pieces, count), text(" and ("), condition, text(")")}));
    Ref sampling_time_periods = periods_of_texts("clean_clean_data", "info[\"Train_Data\"][\"time\"]", times);
    Ref url = cleaning_url(m, items_info, sampling_time_periods, constraint, interval, dcount);
    CleanedReply reply = explained(
        [&] {
            Request request = request_for_reader(m);
            Ref response = http_get(m, url, request_keywords(request));
            return shared_cleaned_data_road(m, std::move(response), request, Undecodable::decode_error, Counts::read);
        },
        [url](PyObject*) { return cleaning_address_mistake("clean_clean_data", url); });
    return tuple_of(reply.data, reply.before_count, reply.after_count);
}

}  // namespace get_data
