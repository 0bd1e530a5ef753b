/*
 * Turns the class bits and detail bytes of a CAN error frame into short keys with readable texts.
 * error_classes() tests the identifier's bits in a fixed order, takes the controller state from
 * data byte 1 and leaves bytes 2 and 3 to protocol_words(); error_frame_text() joins the texts it
 * returns. One frame can set several bits and so give several entries. A detail byte beyond the
 * frame's length is not read.
 */
#include "error_frame.h"

#include <linux/can/error.h>

namespace zqndecode {

namespace {

std::string protocol_words(const struct can_frame& f) {
    if (f.len < 3) {
        return "protocol violation";
    }
    std::string s;
    auto add = [&s](bool on, const char* w) {
        if (on) {
            s += (s.empty() ? "" : ", ") + std::string(w);
        }
    };
    // Byte 2 is a set of flags, so several words can apply: 0x84 gives "protocol violation (stuff
    // error, while sending)".
    const uint8_t t = f.data[2];
    add(t & CAN_ERR_PROT_BIT, "bit error");
    add(t & CAN_ERR_PROT_FORM, "form error");
    add(t & CAN_ERR_PROT_STUFF, "stuff error");
    add(t & CAN_ERR_PROT_BIT0, "bit stuck at 0");
    add(t & CAN_ERR_PROT_BIT1, "bit stuck at 1");
    add(t & CAN_ERR_PROT_OVERLOAD, "bus overload");
    add(t & CAN_ERR_PROT_ACTIVE, "active error announced");
    add(t & CAN_ERR_PROT_TX, "while sending");
    // Byte 3 holds a location code, not flags, hence the comparison with == instead of a mask.
    if (f.len >= 4 && f.data[3] == CAN_ERR_PROT_LOC_CRC_SEQ) {
        add(true, "in the CRC");
    }
    return "protocol violation" + (s.empty() ? std::string() : " (" + s + ")");
}

}  // namespace

std::vector<ErrorClass> error_classes(const struct can_frame& f) {
    std::vector<ErrorClass> out;
    const canid_t id = f.can_id & CAN_ERR_MASK;
    // Without byte 1 the state reads as 0, and a controller class then adds no entry at all.
    const uint8_t ctrl = f.len >= 2 ? f.data[1] : 0;
    if (id & CAN_ERR_BUSOFF) {
        out.push_back({"bus-off", "bus-off: restart it with ip link set can0 down, then up"});
    }
    if (id & CAN_ERR_ACK) {
        out.push_back({"no-ack",
                       "no other node acknowledges: modules unpowered, or the cable or "
                       "termination"});
    }
    if (id & CAN_ERR_CRTL) {
        // Passive is the graver state, so it hides a warning set in the same byte; overflow and
        // active are tested apart and can come on top.
        if (ctrl & (CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_TX_PASSIVE)) {
            out.push_back({"error-passive", "error-passive"});
        } else if (ctrl & (CAN_ERR_CRTL_RX_WARNING | CAN_ERR_CRTL_TX_WARNING)) {
            out.push_back({"error-warning", "error-warning"});
        }
        if (ctrl & (CAN_ERR_CRTL_RX_OVERFLOW | CAN_ERR_CRTL_TX_OVERFLOW)) {
            out.push_back({"overflow", "controller buffer overflow: frames lost"});
        }
        if (ctrl & CAN_ERR_CRTL_ACTIVE) {
            out.push_back({"error-active", "error-active again"});
        }
    }
    if (id & CAN_ERR_PROT) {
        out.push_back({"protocol", protocol_words(f)});
    }
    if (id & CAN_ERR_TX_TIMEOUT) {
        out.push_back({"tx-timeout", "transmit timeout"});
    }
    if (id & CAN_ERR_LOSTARB) {
        out.push_back({"lost-arbitration", "arbitration lost"});
    }
    if (id & CAN_ERR_TRX) {
        out.push_back({"transceiver", "transceiver fault (wiring)"});
    }
    if (id & CAN_ERR_BUSERROR) {
        out.push_back({"bus-error", "bus error"});
    }
    if (id & CAN_ERR_RESTARTED) {
        out.push_back({"restarted", "controller restarted"});
    }
    return out;
}

std::string error_frame_text(const struct can_frame& f) {
    std::string s;
    for (const ErrorClass& c : error_classes(f)) {
        s += (s.empty() ? "" : "; ") + c.text;
    }
    return s.empty() ? "error frame" : s;
}

}  // namespace zqndecode
