/*
 * Carries each frame through expiry, decoding, pairing, printing and plotting, in that order. The
 * first frame's time becomes the zero for both the text lines and the picture, and the Tracker and
 * PlotData build up over the session. Frames have to come in bus order, and finish() belongs after
 * the last one and before summary(), so that waiting requests are counted.
 */
#include "session.h"

#include <json/json.h>

#include "infy_protocol.h"

namespace zqndecode {

using namespace InfyCAN;

namespace {

// A module of its own (device number 10, address 0-59): the picture's series.
bool is_module(uint8_t dev, uint8_t addr) {
    return dev == DEV_ID_SINGLE && addr < BROADCAST_ADDR && addr <= 59;
}

bool is_vi_read(uint8_t cmd) {
    return cmd == CMD_READ_MODULE_VOLT_CURR_FIX || cmd == CMD_READ_MODULE_VOLT_CURR;
}

}  // namespace

Session::Session(int64_t timeout_us, bool json) : tracker_(timeout_us), json_(json) {}

// Shared by frame(), tick() and finish(), so an expired request is printed and plotted the same
// way whichever of them finds it.
std::vector<std::string> Session::unanswered(const std::vector<Unanswered>& list) {
    std::vector<std::string> out;
    for (const Unanswered& u : list) {
        out.push_back(json_ ? unanswered_json(u) : unanswered_line(u, t0_us_));
        if (is_module(u.dev, u.dst)) {
            // Taking the timeout off again gives the time of the request: sent at 2.0 s with a 500
            // ms timeout, it is printed at 2.5 s but its cross stands at 2.0 s.
            plot_.add_unanswered(u.dst, seconds(u.at_us - u.timeout_us), is_vi_read(u.cmd));
        }
    }
    return out;
}

std::vector<std::string> Session::frame(const FrameIn& in) {
    if (!started_) {
        started_ = true;
        t0_us_ = in.t_us;
    }
    // Expiry comes before pairing, so an answer past its timeout is printed after the unanswered
    // line and the plot breaks before the new value is added.
    std::vector<std::string> out = unanswered(tracker_.advance(in.t_us));
    const Decoded d = decode_frame(in.frame);
    const Pairing p = tracker_.add(d, in.t_us);
    out.push_back(json_ ? frame_json(in, d, p) : frame_line(in, d, p, t0_us_));
    if (d.kind == Kind::Answer && is_module(d.dev, d.src)) {
        const double t = seconds(in.t_us);
        if (d.has_fixed_vi) {
            // Scaled to volts and amperes, so both forms of the reading share one series.
            plot_.add_values(d.src, t, d.voltage_mv / 1000.0, d.current_ma / 1000.0);
        } else if (d.has_float_vi) {
            plot_.add_values(d.src, t, d.voltage_v, d.current_a);
        }
        if (p.answers != 0) {
            plot_.add_latency(d.src, t, p.latency_us / 1000.0);
        }
    }
    return out;
}

// The line gets no frame number and does not reach the tracker. Its contents appear only in the
// JSON form.
std::vector<std::string> Session::bad_line(unsigned line_no, const std::string& text,
                                           const std::string& reason) {
    ++bad_lines_;
    if (json_) {
        Json::Value v(Json::objectValue);
        v["type"] = "bad_line";
        v["line"] = line_no;
        v["reason"] = reason;
        v["text"] = text;
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        return {Json::writeString(b, v)};
    }
    return {"!      BAD LINE " + std::to_string(line_no) + " skipped: " + reason};
}

// Repeated calls are harmless, since a request is reported once.
std::vector<std::string> Session::tick(int64_t now_us) {
    return unanswered(tracker_.advance(now_us));
}

std::vector<std::string> Session::finish() {
    return unanswered(tracker_.finish());
}

std::string Session::summary() const {
    if (json_) {
        return summary_json(tracker_);
    }
    std::string s = summary_text(tracker_);
    // Only the text summary ends with a total; in JSON each bad line has its own object.
    if (bad_lines_ != 0) {
        s += std::to_string(bad_lines_) + " bad input line(s) skipped\n";
    }
    return s;
}

}  // namespace zqndecode
