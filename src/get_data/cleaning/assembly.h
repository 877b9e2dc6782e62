// Pieces of a cleaning query shared by its two builders.
#pragma once

#include "common/ref.h"

namespace get_data {

// {"ItemName": name, "ClearDeadZone": flag}
Ref item_entry(PyObject* name, PyObject* clear_dead_zone);

// One {"StartingTime": ..., "TerminalTime": ...} per period text
// "start,end", in order; fields after the second are ignored. A period
// without its end raises IndexError, explained as a period of `argument`
// of `function`.
Ref periods_of_texts(const char* function, const char* argument, PyObject* period_texts);

}  // namespace get_data
