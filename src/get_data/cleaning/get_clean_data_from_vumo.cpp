// get_clean_data_from_vumo: one cleaning query from explicit values.
#include "cleaning/functions.h"
#include "common/explanation.h"
#include "common/http.h"
#include "historian/address_forms.h"
#include "historian/cleaning_service.h"
#include "historian/reply/reader.h"

namespace get_data {

Ref get_clean_data_from_vumo(const Module& m, PyObject* items_info, PyObject* sampling_time, PyObject* constraint,
                             PyObject* interval) {
    // The count is fixed at 6 whatever the interval. The address is built before the explained
    // call, so an error in building it is raised as it is.
    Ref url = cleaning_url(m, items_info, sampling_time, constraint, interval, 6);
    return explained(
        [&] {
            // The same request supplies the keywords of the call and then goes to the reader, so
            // it must exist before the call.
            Request request = request_for_reader(m);
            Ref response = http_get(m, url, request_keywords(request));
            return shared_cleaned_data_road(m, std::move(response), request, Undecodable::clean_error, Counts::skip)
                .data;
        },
        [url](PyObject*) { return cleaning_address_mistake("get_clean_data_from_vumo", url); });
}

}  // namespace get_data
