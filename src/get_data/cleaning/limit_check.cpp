// is_number: whether a list of limit texts holds only whole numbers.
#include "common/text.h"
#include "module/get_data.h"

namespace get_data {

Ref is_number(const Module&, PyObject* limits) {
    bool flag = true;
    Iterator elements(limits);
    while (Ref item = elements.next()) {
        Ref digits = replace(item, "-", "");
        if (!truth(call_method(digits, "isdigit"))) {
            flag = false;
            break;
        }
    }
    return boolean(flag);
}

}  // namespace get_data
