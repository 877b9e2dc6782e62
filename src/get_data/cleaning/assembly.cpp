/*
 * Turns names, flags and "start,end" texts into the dictionaries a cleaning query lists, in input
 * order, and gives a period without its end an explanation quoting the failing piece.
 */
#include "cleaning/assembly.h"

#include "common/explanation.h"
#include "common/explanation_forms.h"
#include "common/text.h"

namespace get_data {

Ref item_entry(PyObject* name, PyObject* clear_dead_zone) {
    return dict_of({{"ItemName", name}, {"ClearDeadZone", clear_dead_zone}});
}

Ref periods_of_texts(const char* function, const char* argument, PyObject* period_texts) {
    Ref periods = new_list();
    Py_ssize_t number = 0;
    Iterator pieces(period_texts);
    while (Ref piece = pieces.next()) {
        ++number;
        Ref fields = split_exact(piece, ",");
        Ref start = item(fields, 0);
        // A piece "a" splits into one field, so reading field 1 raises; number, counted from 1,
        // tells the message which piece it was.
        Ref end = explained(
            [&] { return item(fields, 1); },
            [function, argument, period_texts = Ref::borrow(period_texts), piece, number](PyObject* error) {
                return period_mistake(function, argument, error, period_texts, piece, number);
            });
        append(periods, dict_of({{"StartingTime", start}, {"TerminalTime", end}}));
    }
    return periods;
}

}  // namespace get_data
