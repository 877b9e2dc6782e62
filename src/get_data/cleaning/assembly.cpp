/*
 * Builds the item entries and time periods of a cleaning query as new Python dicts and lists.
 */
#include "cleaning/assembly.h"

#include "common/text.h"

namespace get_data {

Ref item_entry(PyObject* name, PyObject* clear_dead_zone) {
    return dict_of({{"ItemName", name}, {"ClearDeadZone", clear_dead_zone}});
}

Ref periods_of_texts(PyObject* period_texts) {
    Ref periods = new_list();
    Iterator pieces(period_texts);
    while (Ref piece = pieces.next()) {
        Ref fields = split_exact(piece, ",");
        // A piece without a second field raises here, so no partial list is returned.
        append(periods, dict_of({{"StartingTime", item(fields, 0)}, {"TerminalTime", item(fields, 1)}}));
    }
    return periods;
}

}  // namespace get_data
