#include "historian/cleaning_query.h"

#include "common/text.h"

namespace get_data {

Ref cleaning_url(const Module& m, PyObject* items_info, PyObject* sampling_time_periods, PyObject* constraint,
                 PyObject* sampling_period, long dcount) {
    Ref address = text_of(attr(m.lookup("config"), "_CLEAN_IP"));
    Ref query = fill_query_template(
        "/vumowebapi/vumotime/GetCleaningData?ItemsInfo=%s&SamplingTimePeriods=%s&Constraint=%s&SamplingPeriod=%s"
        "&DCount=%s",
        {items_info, sampling_time_periods, constraint, sampling_period, integer(dcount)});
    return concat({text("http://"), address, query});
}

Ref cleaned_array(const Module& m, PyObject* content) {
    Ref samples = list_of(item(content, "ClearData"));
    return attr(call(attr(m.lookup("np"), "array"), samples), "T");
}

}  // namespace get_data
