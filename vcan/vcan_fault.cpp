// The virtual interface's CAN controller and its wire faults (vcan_fault.h).
//
// The error frames are the kernel's (drivers/net/can/dev and slcan in 6.1,
// as candump -e showed them in the VM, slcan/README.md):
//   no acknowledgement    200000A8 00 00 00 19 00 00 00 00
//   bit error (a short)   20000088 00 00 08 00 00 00 00 00
//   CRC error             20000088 00 00 01 08 00 00 00 00
//   state change          20000204 00 ss 00 00 00 00 tx rx
//   bus-off               20000040 00 00 00 00 00 00 00 00
// The counters follow the controller's rules: an error of a frame of ours
// +8 to the transmit counter (an ACK error of an error-passive node leaves
// it), one of a received frame +1 to the receive counter, -1 for each frame
// sent or received well; error-warning from 96, error-passive from 128,
// bus-off above 255 (transmit).
#include "vcan_fault.h"

#include <linux/can/error.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace vcan {

namespace {

// One bit at 125,000 bit/s lasts 1/125000 s = 8000 ns. frame_ns() multiplies by it, so it also
// sets how fast an unacknowledged frame is retried, and with that how soon the error states are
// reached.
constexpr int64_t kBitNs = 8000;             // 125 kbit/s
constexpr int64_t kAckReportNs = 100000000;  // ACK errors reported once per 100 ms
constexpr int kWarning = 96;
constexpr int kPassive = 128;
constexpr int kBusOff = 256;

struct can_frame error_frame(canid_t cls) {
    struct can_frame f;
    std::memset(&f, 0, sizeof f);
    f.can_id = CAN_ERR_FLAG | cls;
    f.len = CAN_ERR_DLC;
    return f;
}

// Only the transmit counter can lead to bus-off; a high receive counter stops at error-passive.
// Limits are inclusive: (95, 0) is active, (96, 0) warning, (0, 128) passive, (256, 0) bus-off.
CanState state_of(int tec, int rec) {
    if (tec >= kBusOff) {
        return CanState::BusOff;
    }
    int worst = std::max(tec, rec);
    return worst >= kPassive   ? CanState::ErrorPassive
           : worst >= kWarning ? CanState::ErrorWarning
                               : CanState::ErrorActive;
}

void push_error(std::vector<Controller::Out>* out, const struct can_frame& f) {
    out->push_back(Controller::Out{Controller::Out::ErrorFrame, f, 0, 0});
}

}  // namespace

const char* can_state_name(CanState s) {
    switch (s) {
        case CanState::ErrorActive:
            return "ERROR-ACTIVE";
        case CanState::ErrorWarning:
            return "ERROR-WARNING";
        case CanState::ErrorPassive:
            return "ERROR-PASSIVE";
        case CanState::BusOff:
            return "BUS-OFF";
    }
    return "?";
}

// `error` must point to a string, as every failure writes to it. Words are split at white space,
// so extra blanks do not matter, and an empty text ends as an unknown fault.
bool parse_fault(const std::string& text, Fault* out, std::string* error) {
    std::istringstream in(text);
    std::vector<std::string> w;
    for (std::string word; in >> word;) {
        w.push_back(word);
    }
    auto number = [&](const std::string& s, int* v) {
        char* end = nullptr;
        long n = std::strtol(s.c_str(), &end, 10);
        // "12x" leaves `end` at the x and is refused. A number too large for long comes back from
        // strtol clamped to its limit, so the range test refuses it as well.
        if (s.empty() || *end != '\0' || n < 1 || n > 10000) {
            *error = "'" + s + "' is no number from 1 to 10000";
            return false;
        }
        *v = int(n);
        return true;
    };
    // Filled locally and copied to `out` only at the end, so a text that fails leaves the caller's
    // fault as it was.
    Fault f;
    if (w.size() == 1 && w[0] == "none") {
        f.kind = FaultKind::None;
    } else if (w.size() == 1 && w[0] == "unpowered") {
        f.kind = FaultKind::Unpowered;
    } else if (w.size() == 1 && w[0] == "busoff") {
        f.kind = FaultKind::BusOff;
    } else if (w.size() == 2 && w[0] == "slow") {
        f.kind = FaultKind::Slow;
        if (!number(w[1], &f.count)) {
            return false;
        }
    } else if ((w.size() == 2 || w.size() == 3) && w[0] == "errors") {
        f.kind = FaultKind::Errors;
        if (w.size() == 3) {
            if (w[1] != "crc" && w[1] != "stuff" && w[1] != "form") {
                *error = "errors of kind '" + w[1] + "': crc, stuff or form";
                return false;
            }
            // The first letter is enough to tell the three kinds apart, and destroyed() and
            // fault_text() test just that letter. "errors 5" keeps the default 'c' and reads back
            // as "errors crc 5".
            f.error = w[1][0];
        }
        if (!number(w.back(), &f.count)) {
            return false;
        }
    } else {
        *error = "unknown fault '" + text +
                 "': none, unpowered, busoff, errors [crc|stuff|form] N or slow MS";
        return false;
    }
    *out = f;
    return true;
}

std::string fault_text(const Fault& f) {
    switch (f.kind) {
        case FaultKind::None:
            return "none";
        case FaultKind::Unpowered:
            return "unpowered";
        case FaultKind::BusOff:
            return "busoff";
        case FaultKind::Errors:
            return std::string("errors ") +
                   (f.error == 's'   ? "stuff"
                    : f.error == 'f' ? "form"
                                     : "crc") +
                   " " + std::to_string(f.count);
        case FaultKind::Slow:
            return "slow " + std::to_string(f.count);
    }
    return "?";
}

// An extended frame with 8 data bytes has 70 + 64 = 134 bits and takes 1,072,000 ns; an empty
// standard one has 50 bits and takes 400,000 ns. The result is never 0, so advance() can divide by
// it.
int64_t Controller::frame_ns(const struct can_frame& f) {
    // Start to interframe space, without stuff bits: 67 bits for a 29-bit
    // frame, 47 for an 11-bit one, and 8 a data byte.
    int64_t bits = ((f.can_id & CAN_EFF_FLAG) ? 67 : 47) + 3;
    // A remote frame may have a length code but carries no data, so its length adds no bits.
    if (!(f.can_id & CAN_RTR_FLAG)) {
        bits += 8 * std::min<int64_t>(f.len, CAN_MAX_DLEN);
    }
    return bits * kBitNs;
}

// The counters must be 0 too: they count down only as frames pass through write() and receive(),
// so a caller that bypassed those earlier would freeze them above 0.
bool Controller::idle() const {
    return fault_.kind == FaultKind::None && held_.empty() && tec_ == 0 && rec_ == 0 &&
           state_ == CanState::ErrorActive;
}

// Call it after every counter change. It gives out a frame only when the state differs from the
// last one: tec_ going from 88 to 96 with rec_ 0 yields one transmit-warning frame with 96 in
// data[6], and 104 after that yields nothing.
void Controller::update_state(std::vector<Out>* out) {
    CanState now = state_of(tec_, rec_);
    if (now == state_) {
        return;
    }
    state_ = now;
    if (now == CanState::BusOff) {
        push_error(out, error_frame(CAN_ERR_BUSOFF));
        out->push_back(Out{Out::WentBusOff, error_frame(0), 0, 0});
        // Bus-off loses the queue: these frames are not sent after a restart either.
        held_.clear();
        return;
    }
    struct can_frame f = error_frame(CAN_ERR_CRTL | CAN_ERR_CNT);
    uint8_t tx = 0, rx = 0;
    if (now == CanState::ErrorActive) {
        tx = CAN_ERR_CRTL_ACTIVE;
    } else if (now == CanState::ErrorWarning) {
        tx = CAN_ERR_CRTL_TX_WARNING;
        rx = CAN_ERR_CRTL_RX_WARNING;
    } else {
        tx = CAN_ERR_CRTL_TX_PASSIVE;
        rx = CAN_ERR_CRTL_RX_PASSIVE;
    }
    // The kernel names the side whose counter is the higher (both if equal).
    f.data[1] =
        uint8_t((tec_ >= rec_ ? tx : 0) | (rec_ >= tec_ && now != CanState::ErrorActive ? rx : 0));
    f.data[6] = uint8_t(std::min(tec_, 255));
    f.data[7] = uint8_t(std::min(rec_, 255));
    push_error(out, f);
}

// `at` is the moment of the retry, which may lie before the time advance() was called with. From
// 0, twelve failures reach 96 (warning) and sixteen reach 128 (passive), where the counter stays,
// so a missing acknowledgement alone never ends in bus-off.
void Controller::attempt_failed(int64_t at, std::vector<Out>* out) {
    if (state_ != CanState::ErrorPassive) {
        tec_ += 8;
    }
    if (!ack_reported_ || at - last_ack_report_ >= kAckReportNs) {
        struct can_frame f = error_frame(CAN_ERR_ACK | CAN_ERR_PROT | CAN_ERR_BUSERROR);
        f.data[3] = CAN_ERR_PROT_LOC_ACK;
        push_error(out, f);
        ack_reported_ = true;
        last_ack_report_ = at;
    }
    update_state(out);
}

// Called after the frame was put in `out`, so a state change it causes, such as 128 to 127
// (passive to warning), follows that frame.
void Controller::sent_well(std::vector<Out>* out) {
    if (tec_ > 0) {
        tec_--;
    }
    update_state(out);
}

// `ours` picks the counter: transmit for a frame written here, receive for one from another node.
// Both directions use up the same fault count.
void Controller::destroyed(bool ours, std::vector<Out>* out) {
    struct can_frame f = error_frame(CAN_ERR_PROT | CAN_ERR_BUSERROR);
    if (fault_.error == 's') {
        f.data[2] = CAN_ERR_PROT_STUFF;
    } else if (fault_.error == 'f') {
        f.data[2] = CAN_ERR_PROT_FORM;
    } else {
        f.data[2] = CAN_ERR_PROT_BIT;
        f.data[3] = CAN_ERR_PROT_LOC_CRC_SEQ;
    }
    push_error(out, f);
    (ours ? tec_ : rec_) += ours ? 8 : 1;
    update_state(out);
    // Comes last because the reset also puts the error kind back to its default, which the code
    // above still reads. After the last destroyed frame the wire is healthy.
    if (--fault_.count <= 0) {
        fault_ = Fault();
    }
}

void Controller::go_bus_off(std::vector<Out>* out) {
    // Bit errors at every attempt until the transmit counter passes 255;
    // the first reported, then each state on the way.
    struct can_frame f = error_frame(CAN_ERR_PROT | CAN_ERR_BUSERROR);
    f.data[2] = CAN_ERR_PROT_BIT0;
    push_error(out, f);
    // Unlike attempt_failed(), this keeps adding while error-passive, so the loop must end. From 0
    // it takes 32 rounds to 256 and gives out warning at 96, passive at 128, then the bus-off
    // frame and WentBusOff; update_state() drops the held frames.
    while (state_ != CanState::BusOff) {
        tec_ += 8;
        update_state(out);
    }
}

// Strictly first in, first out: a head that is not ready holds back everything behind it, even
// frames with an earlier time.
void Controller::release_due(int64_t now, std::vector<Out>* out) {
    while (!held_.empty() && held_.front().ready <= now && state_ != CanState::BusOff) {
        Held h = held_.front();
        held_.pop_front();
        out->push_back(Out{Out::Frame, h.frame, h.sender, h.ts_ns});
        sent_well(out);
    }
}

void Controller::set_fault(const Fault& f, int64_t now, std::vector<Out>* out) {
    // Read before fault_ is overwritten. Setting "unpowered" again thus keeps the running retry
    // schedule instead of starting it anew.
    bool was_unpowered = fault_.kind == FaultKind::Unpowered;
    fault_ = f;
    if (f.kind == FaultKind::Unpowered) {
        if (!was_unpowered) {
            for (Held& h : held_) {
                h.ready = kNever;
            }
            retry_from_ = now;
            retries_done_ = 0;
        }
        return;
    }
    if (was_unpowered || f.kind == FaultKind::None) {
        // Acknowledged again: what was held goes out now, in order.
        for (Held& h : held_) {
            h.ready = std::min(h.ready, now);
        }
        // Without this, a later slow fault would queue its first frame behind delays that no
        // longer apply.
        last_ready_ = now;
        ack_reported_ = false;
    }
    // A held frame counts as the next transmission, so bus-off comes at once; with an empty queue
    // it waits for write(). This must precede release_due(), which would otherwise send the frames
    // just made ready.
    if (f.kind == FaultKind::BusOff && !held_.empty() && state_ != CanState::BusOff) {
        go_bus_off(out);
    }
    release_due(now, out);
}

int Controller::write(const struct can_frame& f, uint64_t sender, int64_t ts_ns, int64_t now,
                      bool over, std::vector<Out>* out) {
    // Lets due frames leave first, so that the queue check below does not refuse a write for
    // places that are already free.
    advance(now, out);
    if (state_ == CanState::BusOff) {
        return 0;  // taken, and it goes nowhere
    }
    if (fault_.kind == FaultKind::BusOff) {
        go_bus_off(out);
        return 0;
    }
    if (held_.size() >= kHeldMax && !over) {
        return ENOBUFS;
    }
    Held h{f, sender, ts_ns, now};
    if (fault_.kind == FaultKind::Unpowered) {
        h.ready = kNever;
        // Retries belong to the head of the queue, so only a frame that becomes the head starts
        // the clock; later ones leave it alone.
        if (held_.empty()) {
            retry_from_ = now;
            retries_done_ = 0;
        }
    } else if (fault_.kind == FaultKind::Slow) {
        // Delays add up. At 100 ms, two frames written at time 0 go out at 100 ms and 200 ms, as
        // the second counts from last_ready_.
        h.ready = std::max(now, last_ready_) + int64_t(fault_.count) * 1000000;
        last_ready_ = h.ready;
    } else if (fault_.kind == FaultKind::Errors && held_.empty()) {
        // The error frame enters `out` before the frame itself. From 0 the counter goes to 8, then
        // to 7 once the frame is sent, so each destroyed frame costs 7 net.
        destroyed(true, out);  // then sent again, well
    }
    held_.push_back(h);
    release_due(now, out);
    return 0;
}

// The frame is not put in `out`, which gets only what else fell due and error frames; true tells
// the caller that the controller took it.
bool Controller::receive(const struct can_frame& f, int64_t now, std::vector<Out>* out) {
    advance(now, out);
    (void)f;
    if (state_ == CanState::BusOff) {
        return false;
    }
    if (fault_.kind == FaultKind::Errors) {
        destroyed(false, out);
    }
    if (rec_ > 0) {
        rec_--;
        update_state(out);
    }
    return true;
}

void Controller::advance(int64_t now, std::vector<Out>* out) {
    if (fault_.kind == FaultKind::Unpowered && !held_.empty() && state_ != CanState::BusOff) {
        int64_t fns = frame_ns(held_.front().frame);
        // Counts whole frame times since retry_from_, so a late call catches up. With 912,000 ns a
        // frame (standard, 8 bytes) and 5 ms passed, n is 5 and the missed retries run with their
        // own times. The head cannot change meanwhile, as its ready time is kNever.
        int64_t n = (now - retry_from_) / fns;
        while (retries_done_ < n) {
            if (state_ == CanState::ErrorPassive) {
                // The counter stays: only the latest retry can be reported.
                retries_done_ = n;
            } else {
                retries_done_++;
            }
            attempt_failed(retry_from_ + retries_done_ * fns, out);
        }
    }
    release_due(now, out);
}

int64_t Controller::next_due() const {
    if (held_.empty() || state_ == CanState::BusOff) {
        return kNever;
    }
    if (fault_.kind == FaultKind::Unpowered) {
        int64_t fns = frame_ns(held_.front().frame);
        int64_t next = retry_from_ + (retries_done_ + 1) * fns;
        if (state_ == CanState::ErrorPassive) {
            // While passive, retries between two reports give nothing out, so waking for them is
            // pointless. The time returned may fall between two retries; advance() then reports
            // nothing and the next call names the following retry.
            next = std::max(next, last_ack_report_ + kAckReportNs);
        }
        return next;
    }
    return held_.front().ready;
}

// fault_ is kept, so a wire set to "busoff" goes bus-off again at the first write after the
// restart. retry_from_ needs no reset, as write() sets it when a frame enters an empty queue on an
// unpowered wire.
void Controller::restart() {
    held_.clear();
    state_ = CanState::ErrorActive;
    tec_ = 0;
    rec_ = 0;
    retries_done_ = 0;
    ack_reported_ = false;
    last_ready_ = 0;
}

}  // namespace vcan
