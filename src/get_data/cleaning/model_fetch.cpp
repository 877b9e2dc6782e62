// get_clean_data_from_vumo_condition: a model's cleaned training data from
// its stored configuration, every derived value open to the caller's own.
#include "cleaning/assembly.h"
#include "cleaning/condition.h"
#include "cleaning/limit_check.h"
#include "common/text.h"
#include "module/get_data.h"

namespace get_data {

namespace {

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

Ref bounds_of_record(const Module& m, PyObject* model_info) {
    Ref pieces = new_list();
    long count = 0;
    Iterator points(item(model_info, "pointInfo"));
    while (Ref point = points.next()) {
        Ref lower = bound_of(point, "Lower");
        Ref upper = bound_of(point, "Upper");
        Ref bounds = list_from({lower, upper});
        if (truth(limit_check(m, bounds))) {
            ++count;
            append_bounds(pieces, [&] { return item(point, "PointId"); }, [&] { return lower; }, [&] { return upper; });
        }
    }
    return bounds_part(pieces, count);
}

// The caller's "lower,upper;lower,upper" pairs, matched to the points to
// the end of the longer side.
Ref bounds_of_text(const Module& m, PyObject* model_info, PyObject* limits) {
    Ref pieces = new_list();
    long count = 0;
    Ref zip_longest = m.lookup("zip_longest");
    Ref limit_pairs = split_exact(limits, ";");
    Ref pairs = call_with(zip_longest, tuple_of(limit_pairs, item(model_info, "pointInfo")),
                          dict_of({{"fillvalue", Py_None}}));
    Iterator walk(pairs);
    while (Ref pair = walk.next()) {
        auto piece_and_point = unpack<2>(pair);
        Ref fields = split_exact(piece_and_point[0], ",");
        if (truth(limit_check(m, fields))) {
            ++count;
            // A surplus piece fails on its missing point before its missing
            // upper bound.
            append_bounds(
                pieces, [&] { return item(piece_and_point[1], "PointId"); }, [&] { return item(fields, 0); },
                [&] { return item(fields, 1); });
        }
    }
    return bounds_part(pieces, count);
}

// Positions, in pointInfo order, of the points whose `key` is in `chosen`.
Ref positions_of(PyObject* model_info, const char* key, PyObject* chosen) {
    Ref positions = new_list();
    Py_ssize_t position = 0;
    Iterator points(item(model_info, "pointInfo"));
    while (Ref point = points.next()) {
        if (contains(chosen, item(point, key))) {
            append(positions, Ref::own(PyLong_FromSsize_t(position)));
        }
        ++position;
    }
    return positions;
}

}  // namespace

Ref get_clean_data_from_vumo_condition(const Module& m, PyObject* model_id, PyObject* sampling_times,
                                       PyObject* dead_zone, PyObject* limits, PyObject* condition, PyObject* interval,
                                       PyObject* points_description, PyObject* points_id) {
    Ref model_info = call_with(m.lookup("get_model_info"), tuple_of(model_id), dict_of({{"model", Py_True}}));
    Ref period = interval == Py_None ? sampling_period_of(model_info) : Ref::borrow(interval);
    Ref sampling_time = sampling_times == Py_None ? periods_of_record(model_info)
                                                  : periods_of_texts(split_exact(sampling_times, ";"));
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
        selected_data = item(
            data, tuple_of(slice(Py_None, Py_None), positions_of(model_info, "Description", points_description)));
    } else if (points_id != Py_None) {
        selected_data = item(data, tuple_of(slice(Py_None, Py_None), positions_of(model_info, "PointId", points_id)));
    }
    return tuple_of(data, selected_data);
}

}  // namespace get_data
