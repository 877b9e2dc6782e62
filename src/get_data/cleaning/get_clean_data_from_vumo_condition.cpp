// get_clean_data_from_vumo_condition: a model's cleaned training data from
// its stored configuration, every derived value open to the caller's own.
#include "cleaning/assembly.h"
#include "cleaning/condition.h"
#include "cleaning/functions.h"
#include "cleaning/limit_check.h"
#include "common/explanation.h"
#include "common/explanation_forms.h"
#include "common/text.h"

namespace get_data {

namespace {

const char* const kFunction = "get_clean_data_from_vumo_condition";

// int(record["sampling"]) * 1000: seconds to milliseconds.
Ref sampling_period_of(PyObject* model_info) {
    Ref seconds = Ref::own(PyNumber_Long(item(model_info, "sampling")));
    return Ref::own(PyNumber_Multiply(seconds, integer(1000)));
}

Ref periods_of_record(PyObject* model_info) {
    Ref periods = new_list();
    Iterator entries(item(model_info, "trainTime"));
    while (Ref entry = entries.next()) {
        append(periods, dict_of({{"StartingTime", item(entry, "st")}, {"TerminalTime", item(entry, "et")}}));
    }
    return periods;
}

// A point whose `dead` is the boolean true keeps its dead zone.
Ref items_of_record(PyObject* model_info) {
    Ref items = new_list();
    Iterator points(item(model_info, "pointInfo"));
    while (Ref point = points.next()) {
        Ref point_id = item(point, "PointId");
        Ref dead = item(point, "dead");
        append(items, item_entry(point_id, text(dead.get() == Py_True ? "false" : "true")));
    }
    return items;
}

// The caller's flags, one per point, as far as both go.
Ref items_with_flags(PyObject* model_info, PyObject* dead_zone) {
    Ref items = new_list();
    Iterator points(item(model_info, "pointInfo"));
    Iterator flags(dead_zone);
    while (Ref point = points.next()) {
        Ref flag = flags.next();
        if (!flag) {
            break;
        }
        append(items, item_entry(item(point, "PointId"), flag));
    }
    return items;
}

// The bounds text of a point: str(bound) where `limit` is the boolean true.
Ref bound_of(PyObject* point, const char* key) {
    if (item(point, "limit").get() != Py_True) {
        return text("");
    }
    return str_of(item(point, key));
}

// The point's id where it has one to show, for a warning; null where
// reading it fails (the call itself never reads it for such a point).
Ref id_to_show(PyObject* point) {
    PyObject* point_id = PyObject_GetItem(point, text("PointId"));
    if (point_id == nullptr && PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
        return Ref();
    }
    return Ref::own(point_id);
}

Ref bounds_of_record(const Module& m, PyObject* model_info) {
    Ref pieces = new_list();
    long count = 0;
    Iterator points(item(model_info, "pointInfo"));
    while (Ref point = points.next()) {
        Ref lower = bound_of(point, "Lower");
        Ref upper = bound_of(point, "Upper");
        if (truth(limit_check_pair(m, lower, upper))) {
            ++count;
            append_bounds(pieces, [&] { return item(point, "PointId"); }, [&] { return lower; }, [&] { return upper; });
        } else if (length(lower) > 0 || length(upper) > 0) {
            // Limits are stored (`limit` is true), and left out.
            warn_rejected_limits(kFunction, id_to_show(point).get(), concat({lower, text(","), upper}),
                                 text("stored in the model's record"));
        }
    }
    return bounds_part(pieces, count);
}

// The form of `limits`, for the explanation of a pair missing, surplus or
// without its upper bound.
const char* const kPairsForm =
    "`limits` holds one pair \"lower,upper\" per point of the model, in its order, separated by \";\", an empty "
    "pair for a point without bounds, as \"0,10;;5,20\" for three points";

// What is wrong with pair `number` of `limit_pairs` for `points` (pointInfo),
// where `error` is its failure: no pair for a point (None from zip_longest,
// which cannot be split), a pair for no point (None, which has no PointId),
// or a pair of one field. Empty for any other error.
Ref pair_mistake(PyObject* error, PyObject* limit_pairs, PyObject* points, Py_ssize_t number, PyObject* piece,
                 PyObject* point, PyObject* fields) {
    Py_ssize_t pair_count = length(limit_pairs);
    if (piece == Py_None && PyErr_GivenExceptionMatches(error, PyExc_AttributeError)) {
        return Ref::own(PyUnicode_FromFormat("%s: `limits` has %zd pairs for %zd points, none for point %zd; %s.",
                                             kFunction, pair_count, length(points), number, kPairsForm));
    }
    if (point == Py_None && PyErr_GivenExceptionMatches(error, PyExc_TypeError)) {
        return Ref::own(
            PyUnicode_FromFormat("%s: `limits` has %zd pairs for %zd points; pair %zd, %R, has no point; %s.",
                                 kFunction, pair_count, length(points), number, piece, kPairsForm));
    }
    if (fields != nullptr && PyErr_GivenExceptionMatches(error, PyExc_IndexError) && length(fields) < 2) {
        return Ref::own(
            PyUnicode_FromFormat("%s: pair %zd of %zd in `limits`, %R, has no \",\" between its lower and "
                                 "upper bound; %s.",
                                 kFunction, number, pair_count, piece, kPairsForm));
    }
    return Ref();
}

// The caller's "lower,upper;lower,upper" pairs, matched to the points to
// the end of the longer side.
Ref bounds_of_text(const Module& m, PyObject* model_info, PyObject* limits) {
    Ref pieces = new_list();
    long count = 0;
    Ref zip_longest = m.lookup("zip_longest");
    Ref limit_pairs = split_exact(limits, ";");
    Ref points = item(model_info, "pointInfo");
    Ref pairs = call_with(zip_longest, tuple_of(limit_pairs, points), dict_of({{"fillvalue", Py_None}}));
    Py_ssize_t number = 0;
    Iterator walk(pairs);
    while (Ref pair = walk.next()) {
        ++number;
        auto piece_and_point = unpack<2>(pair);
        Ref piece = piece_and_point[0];
        Ref point = piece_and_point[1];
        auto mistake = [limit_pairs, points, number, piece, point](const Ref& fields) {
            return [limit_pairs, points, number, piece, point, fields](PyObject* error) {
                return pair_mistake(error, limit_pairs, points, number, piece, point, fields.get());
            };
        };
        Ref fields = explained([&] { return split_exact(piece, ","); }, mistake(Ref()));
        if (truth(limit_check(m, fields))) {
            ++count;
            // A surplus piece fails on its missing point before its missing
            // upper bound.
            explained(
                [&] {
                    append_bounds(
                        pieces, [&] { return item(point, "PointId"); }, [&] { return item(fields, 0); },
                        [&] { return item(fields, 1); });
                },
                mistake(fields));
        } else if (point.get() != Py_None && length(piece) > 0) {
            // An empty pair asks for no bounds; any other is left out.
            warn_rejected_limits(kFunction, id_to_show(point).get(), piece,
                                 Ref::own(PyUnicode_FromFormat("pair %zd of `limits`", number)));
        }
    }
    return bounds_part(pieces, count);
}

// The UserWarnings of a selection by `argument` (`chosen`) of the points
// whose `key` is in it, where `values` holds every point's `key`: one for
// each entry of a list or tuple that is no point's, else one where nothing
// was chosen. The selection itself stays as the `in` test makes it.
void warn_of_unmatched(const char* argument, const char* key, PyObject* chosen, PyObject* values, PyObject* positions) {
    if (PyList_CheckExact(chosen) || PyTuple_CheckExact(chosen)) {
        Iterator entries(chosen);
        while (Ref entry = entries.next()) {
            if (!contains(values, entry)) {
                warn_caller(Ref::own(PyUnicode_FromFormat(
                    "%s: no point of the model has the %s %R, which `%s` names; the selection has no column for it.",
                    kFunction, key, entry.get(), argument)));
            }
        }
    } else if (length(positions) == 0) {
        warn_caller(Ref::own(PyUnicode_FromFormat(
            "%s: `%s` is %R, and no point of the model has a %s in it; the selection has no columns.", kFunction,
            argument, chosen, key)));
    }
}

// Positions, in pointInfo order, of the points whose `key` is in `chosen`,
// the caller warned of what chose nothing.
Ref positions_of(PyObject* model_info, const char* argument, const char* key, PyObject* chosen) {
    Ref positions = new_list();
    Ref values = new_list();
    Py_ssize_t position = 0;
    Iterator points(item(model_info, "pointInfo"));
    while (Ref point = points.next()) {
        Ref value = item(point, key);
        if (contains(chosen, value)) {
            append(positions, Ref::own(PyLong_FromSsize_t(position)));
        }
        append(values, value);
        ++position;
    }
    warn_of_unmatched(argument, key, chosen, values, positions);
    return positions;
}

}  // namespace

Ref get_clean_data_from_vumo_condition(const Module& m, PyObject* model_id, PyObject* sampling_times,
                                       PyObject* dead_zone, PyObject* limits, PyObject* condition, PyObject* interval,
                                       PyObject* points_description, PyObject* points_id) {
    Ref model_info = call_with(m.lookup("get_model_info"), tuple_of(model_id), dict_of({{"model", Py_True}}));
    Ref period = interval == Py_None ? sampling_period_of(model_info) : Ref::borrow(interval);
    Ref sampling_time = sampling_times == Py_None
                            ? periods_of_record(model_info)
                            : periods_of_texts(kFunction, "sampling_times", split_exact(sampling_times, ";"));
    Ref items_info = dead_zone == Py_None ? items_of_record(model_info) : items_with_flags(model_info, dead_zone);
    Ref constraints = limits == Py_None ? bounds_of_record(m, model_info) : bounds_of_text(m, model_info, limits);
    if (condition == Py_None) {
        Ref alarm_condition = item(item(model_info, "alarmmodelset"), "alarmcondition");
        constraints = concat({constraints, text(" and ("), equality_as_service_writes_it(alarm_condition), text(")")});
    } else {
        // The caller's condition is added with "+", whatever it is.
        constraints = Ref::own(PyNumber_Add(constraints, condition));
    }
    constraints = without_newlines(constraints);
    Ref data = call(m.lookup("get_clean_data_from_vumo"), items_info, sampling_time, constraints, period);
    Ref selected_data = Ref::borrow(Py_None);
    if (points_description != Py_None) {
        selected_data = item(data, tuple_of(slice(Py_None, Py_None), positions_of(model_info, "points_description",
                                                                                  "Description", points_description)));
    } else if (points_id != Py_None) {
        selected_data = item(
            data, tuple_of(slice(Py_None, Py_None), positions_of(model_info, "points_id", "PointId", points_id)));
    }
    return tuple_of(data, selected_data);
}

}  // namespace get_data
