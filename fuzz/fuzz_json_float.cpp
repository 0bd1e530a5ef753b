// QXRChargerZQN::read_json_float, the conversion of a command's "voltage" and
// "current", on any JSON value and on any string.
//
// Input: byte 0 picks the form: the rest as a JSON document (its root and its
// "voltage" member are converted), or the rest as a string value. Checked: a
// true result is a finite float; a value that is neither a number nor a
// string is refused with the result untouched; a string is accepted only if
// strtof takes all of it.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <json/json.h>

#include "QXRChargerZQN.h"
#include "fuzz_support.h"

using zqnfuzz::fail;

namespace {

const float kUntouched = -12345.5f;

void check(const Json::Value& v) {
    float result = kUntouched;
    const bool ok = QXRChargerZQN::read_json_float(v, result);
    if (ok && !std::isfinite(result)) {
        fail("accepted a value that is not finite");
    }
    const bool number = v.isNumeric() && !v.isBool();
    if (!number && !v.isString()) {
        if (ok || result != kUntouched) {
            fail("non-number, non-string value accepted or result written");
        }
        return;
    }
    if (ok && v.isString()) {
        // What was accepted must be one number and nothing else.
        const std::string s = v.asString();
        char* end = nullptr;
        errno = 0;
        const float again = std::strtof(s.c_str(), &end);
        if (errno == ERANGE || end != s.c_str() + s.size() || again != result) {
            fail("string accepted that strtof does not take whole");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 1) != 0) {
        check(Json::Value(text));
        return 0;
    }
    Json::Value root;
    bool parsed = false;
    try {
        Json::Reader reader;
        parsed = reader.parse(text, root, true);
    } catch (const std::exception&) {
        parsed = false;
    }
    if (!parsed) {
        return 0;
    }
    check(root);
    if (root.isObject()) {
        check(root["voltage"]);
        check(root["current"]);
    }
    return 0;
}
