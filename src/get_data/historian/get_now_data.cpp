// get_now_data: the live values of historian items.
#include "common/explanation.h"
#include "common/http.h"
#include "common/text.h"
#include "historian/address_forms.h"
#include "historian/functions.h"

namespace get_data {

// Puts all the item names into the query string of a single GET, then returns the decoded JSON
// reply.
Ref get_now_data(const Module& m, PyObject* points) {
    Ref url = concat({text("http://"), text_of(attr(m.lookup("config"), "_VUMO_IP")),
                      text(":9000/vumowebapi/vumonow/getfloatvaluebatch?itemNames="), query_escape(text_of(points))});
    Ref response = explained([&] { return http_get(m, url); },
                             [url](PyObject*) { return vumo_host_mistake("get_now_data", url); });
    Ref content = attr(response, "text");
    // The decoded value goes back as it is: unlike get_history_value, nothing here rejects a JSON
    // object.
    return json_loads(m, content);
}

}  // namespace get_data
