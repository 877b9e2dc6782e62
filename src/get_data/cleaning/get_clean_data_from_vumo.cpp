// get_clean_data_from_vumo: one cleaning query from explicit values.
#include "common/explanation.h"
#include "historian/address_forms.h"
#include "historian/cleaning_service.h"
#include "module/get_data.h"

namespace get_data {

Ref get_clean_data_from_vumo(const Module& m, PyObject* items_info, PyObject* sampling_time, PyObject* constraint,
                             PyObject* interval) {
    Ref url = cleaning_url(m, items_info, sampling_time, constraint, interval, 6);
    return explained([&] { return fetch_cleaned_reply(m, url, Undecodable::clean_error, Counts::skip).data; },
                     [url](PyObject*) { return cleaning_address_mistake("get_clean_data_from_vumo", url); });
}

}  // namespace get_data
