// Pieces of a cleaning query shared by its two builders.
#pragma once

#include "common/ref.h"

namespace get_data {

// {"ItemName": name, "ClearDeadZone": flag}
Ref item_entry(PyObject* name, PyObject* clear_dead_zone);

// One {"StartingTime": ..., "TerminalTime": ...} per period text
// "start,end", in order; fields after the second are ignored.
Ref periods_of_texts(PyObject* period_texts);

}  // namespace get_data
