/*
 * Pairs requests with answers through one list of pending requests and counts the outcome per
 * address and command. advance() marks overdue requests expired but leaves them in the list, so
 * add() can still pair a late answer with them. add() takes a request out when its answer comes,
 * or when the same request is sent again after it expired; finish() expires the rest and empties
 * the list. For each frame advance() has to run first with the same time, so that overdue requests
 * are reported before the frame is matched.
 */
#include "tracker.h"

#include <algorithm>

#include "frame_decode.h"
#include "infy_protocol.h"

namespace zqndecode {

using namespace InfyCAN;

namespace {

// The device number only separates groups from the rest: address 5 gives {1, 5} for DEV_ID_GROUP
// and {0, 5} for any other device number. Those others therefore share one entry per address, and
// stats_for() leaves the latest one in `dev`.
AddressKey key_of(uint8_t dev, uint8_t addr) {
    if (addr == BROADCAST_ADDR) {
        return {2, addr};
    }
    if (addr <= LAST_MODULE_ADDR) {
        return {dev == DEV_ID_GROUP ? 1 : 0, addr};
    }
    return {3, addr};
}

}  // namespace

uint32_t longest_answer_wait_ms() {
    uint32_t ms = 0;
    for (int i = 0; i < OP_COUNT; ++i) {
        ms = std::max(ms, command_info(static_cast<Op>(i)).answer_timeout_ms);
    }
    return ms;
}

int64_t answer_timeout_us(uint8_t dev, uint8_t cmd) {
    // The device's own wait for the command; for one it gives no wait of
    // its own, the longest it gives any.
    const CommandInfo* row = command_row(dev, cmd);
    const uint32_t ms =
        row && row->answer_timeout_ms > 0 ? row->answer_timeout_ms : longest_answer_wait_ms();
    // Widened before the multiplication, so a long wait cannot overflow 32 bits: 300 ms gives
    // 300000 us.
    return int64_t(ms) * 1000;
}

int64_t Tracker::timeout_for(uint8_t dev, uint8_t cmd) const {
    return timeout_us_ > 0 ? timeout_us_ : answer_timeout_us(dev, cmd);
}

// Creates the entry on first use. References into a std::map survive later insertions, so add()
// may hold one while note_values() calls this again.
AddressStats& Tracker::stats_for(uint8_t dev, uint8_t addr) {
    AddressStats& s = addresses_[key_of(dev, addr)];
    s.dev = dev;
    s.addr = addr;
    return s;
}

std::vector<Unanswered> Tracker::advance(int64_t now_us) {
    std::vector<Unanswered> out;
    for (Pending& p : pending_) {
        // Strictly later: a request at 1000 us with a wait of 300000 us is still waiting at 301000
        // and expires at 301001. The flag keeps it from being reported twice.
        if (!p.expired && now_us > p.t_us + p.timeout_us) {
            p.expired = true;
            out.push_back({p.n, p.t_us + p.timeout_us, p.timeout_us, p.dev, p.cmd, p.dst});
            stats_for(p.dev, p.dst).commands[p.cmd].unanswered++;
        }
    }
    return out;
}

std::vector<Unanswered> Tracker::finish() {
    std::vector<Unanswered> out;
    for (Pending& p : pending_) {
        if (!p.expired) {
            p.expired = true;
            out.push_back({p.n, p.t_us + p.timeout_us, p.timeout_us, p.dev, p.cmd, p.dst});
            stats_for(p.dev, p.dst).commands[p.cmd].unanswered++;
        }
    }
    // Expired entries go as well, so an answer added after this counts as unsolicited.
    pending_.clear();
    return out;
}

// `addr` is the destination of a request and the source of an answer, so both land at the module's
// or group's address. Where a frame carries both forms of voltage and current, the float pair wins
// because it is stored last.
void Tracker::note_values(const Decoded& d, int64_t t_us, uint8_t addr) {
    LastValues& v = stats_for(d.dev, addr).last;
    if (d.has_fixed_vi) {
        v.vi_us = t_us;
        v.voltage_v = d.voltage_mv / 1000.0;
        v.current_a = d.current_ma / 1000.0;
    }
    if (d.has_float_vi) {
        v.vi_us = t_us;
        v.voltage_v = d.voltage_v;
        v.current_a = d.current_a;
    }
    if (d.has_status) {
        v.status_us = t_us;
        v.status = d;
    }
    if (d.has_count) {
        v.count_us = t_us;
        v.count = d.count;
    }
    if (d.has_power) {
        v.power_us = t_us;
        v.power_on = d.power_on;
    }
    // Only requests count here; an echo carries a setpoint too but leaves these values alone. The
    // command decides whether it is one module's setpoint or a total.
    if (d.has_setpoint && d.kind == Kind::Request && d.cmd == CMD_SET_VOLT_CURR) {
        v.setpoint_us = t_us;
        v.setpoint_mv = d.setpoint_mv;
        v.setpoint_ma = d.setpoint_ma;
    }
    if (d.has_setpoint && d.kind == Kind::Request && d.cmd == CMD_SET_SYS_VOLT_CURR) {
        v.total_us = t_us;
        v.total_mv = d.setpoint_mv;
        v.total_ma = d.setpoint_ma;
    }
}

Pairing Tracker::add(const Decoded& d, int64_t t_us) {
    Pairing r;
    r.n = ++frames_;
    // Keeps the maximum, so a frame with an earlier time does not move the clock back.
    last_us_ = t_us > last_us_ ? t_us : last_us_;
    if (d.kind == Kind::Request) {
        CommandStats& c = stats_for(d.dev, d.dst).commands[d.cmd];
        c.requests++;
        if (keep_history_) {
            c.request_times_us.push_back(t_us);
        }
        note_values(d, t_us, d.dst);
        // A new request of the same kind ends the wait for a late answer.
        for (size_t i = 0; i < pending_.size();) {
            const Pending& p = pending_[i];
            // Only expired entries go. One still waiting stays beside the new request, and the two
            // are then answered oldest first.
            if (p.expired && p.dev == d.dev && p.cmd == d.cmd && p.dst == d.dst) {
                pending_.erase(pending_.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
        if (answer_expected(d)) {
            pending_.push_back({r.n, t_us, timeout_for(d.dev, d.cmd), d.dev, d.cmd, d.dst,
                                d.setpoint_mv, d.setpoint_ma, d.has_setpoint, false});
        } else {
            r.no_answer_expected = true;
        }
        return r;
    }
    if (d.kind != Kind::Answer) {
        return r;
    }
    AddressStats& a = stats_for(d.dev, d.src);
    a.heard_us = t_us;
    CommandStats& c = a.commands[d.cmd];
    note_values(d, t_us, d.src);
    // The oldest request still waiting, else the latest one that expired.
    int match = -1;
    // With a 300 ms wait, requests at 0 and 200 ms and an answer at 350 ms, the first has expired,
    // so the answer goes to the second with a latency of 150 ms.
    for (size_t i = 0; i < pending_.size(); ++i) {
        const Pending& p = pending_[i];
        if (p.dev == d.dev && p.cmd == d.cmd && p.dst == d.src) {
            if (!p.expired) {
                match = static_cast<int>(i);
                break;
            }
            match = static_cast<int>(i);
        }
    }
    if (match < 0) {
        r.unsolicited = true;
        c.unsolicited++;
        return r;
    }
    // A copy, because the erase below ends the life of the list element.
    const Pending p = pending_[static_cast<size_t>(match)];
    pending_.erase(pending_.begin() + match);
    r.answers = p.n;
    r.latency_us = t_us - p.t_us;
    // The second test catches an overdue answer when advance() was not called with its time. Such
    // a request was never counted as unanswered, so the count is taken back only for expired ones.
    r.late = p.expired || r.latency_us > p.timeout_us;
    if (r.late) {
        c.late++;
        if (p.expired) {
            c.unanswered--;  // counted when it expired; it is late instead
        }
    } else {
        c.answered++;
    }
    if (keep_history_) {
        c.latencies_us.push_back(r.latency_us);
    }
    if (p.has_setpoint && d.has_setpoint) {
        r.echo_differs = p.setpoint_mv != d.setpoint_mv || p.setpoint_ma != d.setpoint_ma;
    }
    return r;
}

}  // namespace zqndecode
