/*
 * Collects per-module readings, latencies and unanswered requests over time and draws them as one
 * SVG text. The add functions split the readings into runs: an unanswered request that breaks a
 * run ends it and opens a drop-out, which the next reading closes. This needs events in time
 * order, as only the latest run and drop-out are ever changed. svg_document then makes two passes:
 * the first finds scales common to all modules, the second appends a row of three panels for each
 * module to one string.
 */
#include "plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zqndecode {

void PlotData::add_values(uint8_t module, double t_s, double volts, double amps) {
    // The [] creates missing entries, so a module gets its row with its first event of whatever
    // kind, and broken starts as false.
    ModuleSeries& m = modules_[module];
    bool& broken = broken_[module];
    // The first reading, or the first after a break, starts a new run. voltage, current and
    // run_end grow together, so one index names the same run in all three; a run_end of NaN marks
    // a run still open. Example: readings at 1 and 2, breaks at 3 and 4, a reading at 6 give the
    // runs {1, 2} and {6}, the run ends 3 and NaN, and one drop-out from 3 to 6.
    if (m.voltage.empty() || broken) {
        m.voltage.emplace_back();
        m.current.emplace_back();
        m.run_end.push_back(std::nan(""));
        if (broken && !m.dropouts.empty() && std::isnan(m.dropouts.back().second)) {
            m.dropouts.back().second = t_s;
        }
        broken = false;
    }
    m.voltage.back().push_back({t_s, volts});
    m.current.back().push_back({t_s, amps});
}

void PlotData::add_latency(uint8_t module, double t_s, double ms) {
    modules_[module].latency_ms.push_back({t_s, ms});
}

// Each call adds a time for a cross, but only the first breaking one after a reading opens a
// drop-out; further ones fall inside it.
void PlotData::add_unanswered(uint8_t module, double t_s, bool breaks) {
    ModuleSeries& m = modules_[module];
    m.unanswered.push_back(t_s);
    if (breaks && !broken_[module]) {
        broken_[module] = true;
        // There may be no run yet, when a module fails to answer before its first reading. The
        // drop-out is then recorded alone, with NaN as its end until a reading arrives.
        if (!m.run_end.empty() && std::isnan(m.run_end.back())) {
            m.run_end.back() = t_s;
        }
        m.dropouts.push_back({t_s, std::nan("")});
    }
}

namespace {

const char* const kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b",
                                "#e377c2", "#7f7f7f", "#bcbd22", "#17becf", "#393b79", "#637939",
                                "#8c6d31", "#843c39", "#7b4173", "#3182bd"};

// One row per module, a column per quantity.
const double kWidth = 960, kLeft = 110, kTop = 84, kCol = 240, kColGap = 50, kPanel = 70,
             kRowGap = 58;

std::string num(double v) {
    // One decimal, a tenth of a pixel, keeps the file small without a visible loss.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

std::string tick_label(double v, double step) {
    char buf[32];
    // As many decimals as the step needs to keep neighbouring ticks apart: a step of 200 gives
    // none, 0.2 gives one, 0.05 gives two.
    const int digits = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step)));
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

// A "nice" step (1, 2 or 5 times a power of ten) for about 5 ticks.
double nice_step(double span) {
    // Written as a negation so that NaN is caught as well as zero and negative spans; log10 below
    // needs a positive number.
    if (!(span > 0)) {
        return 1;
    }
    // A span of 750 gives raw 150, p 100 and f 1.5, so the step is 200. The last case, 10, takes a
    // raw step such as 80 up to 100.
    const double raw = span / 5;
    const double p = std::pow(10, std::floor(std::log10(raw)));
    const double f = raw / p;
    return (f < 1.5 ? 1 : f < 3.5 ? 2 : f < 7.5 ? 5 : 10) * p;
}

struct Range {
    double lo = 0, hi = 1, step = 1;
};

// From 0 (or below, for negative values) up to a whole step above the data.
Range value_range(double lo, double hi) {
    Range r;
    lo = std::min(lo, 0.0);
    // No data, or only zeros, would leave an empty range. sx and sy divide by hi - lo, so the
    // range is widened to 1 here.
    if (!(hi > lo)) {
        hi = lo + 1;
    }
    r.step = nice_step(hi - lo);
    // Both ends are moved outwards to whole steps, so the first and last ticks lie on the panel's
    // edges. Data from 0 to 750 with step 200 gives 0 to 800; a maximum of exactly 800 stays at
    // 800.
    r.lo = std::floor(lo / r.step) * r.step;
    r.hi = std::ceil(hi / r.step) * r.step;
    if (r.hi <= r.lo) {
        r.hi = r.lo + r.step;
    }
    return r;
}

// One set of axes with the marks drawn in it. It appends straight to the caller's string, which
// must outlive it. The constructor writes the axes and grid, so marks added afterwards lie on top
// of them, as SVG paints in document order.
class Panel {
  public:
    Panel(std::string& out, const std::string& name, const std::string& label, double left,
          double top, Range x, Range y)
        : out_(out), left_(left), top_(top), x_(x), y_(y) {
        // This kLeft is the panel's own left edge and hides the page margin of the same name
        // inside the constructor.
        const double kLeft = left, right = left + kCol, bottom = top + kPanel;
        out_ += "<g id=\"x-axis-" + name + "\" class=\"axis\">\n";
        out_ += "<line x1=\"" + num(kLeft) + "\" y1=\"" + num(bottom) + "\" x2=\"" + num(right) +
                "\" y2=\"" + num(bottom) + "\" stroke=\"black\"/>\n";
        // The extra half step lets the last tick through when repeated adding of a fraction such
        // as 0.2 ends slightly above hi. The value loop below does the same.
        for (double t = x.lo; t <= x.hi + x.step / 2; t += x.step) {
            const double px = sx(t);
            out_ += "<line x1=\"" + num(px) + "\" y1=\"" + num(bottom) + "\" x2=\"" + num(px) +
                    "\" y2=\"" + num(bottom + 5) + "\" stroke=\"black\"/>";
            out_ += "<text x=\"" + num(px) + "\" y=\"" + num(bottom + 18) +
                    "\" text-anchor=\"middle\">" + tick_label(t, x.step) + "</text>\n";
        }
        out_ += "<text x=\"" + num((kLeft + right) / 2) + "\" y=\"" + num(bottom + 32) +
                "\" text-anchor=\"middle\">time (s)</text>\n</g>\n";
        out_ += "<g id=\"y-axis-" + name + "\" class=\"axis\">\n";
        out_ += "<line x1=\"" + num(kLeft) + "\" y1=\"" + num(top) + "\" x2=\"" + num(kLeft) +
                "\" y2=\"" + num(bottom) + "\" stroke=\"black\"/>\n";
        for (double v = y.lo; v <= y.hi + y.step / 2; v += y.step) {
            const double py = sy(v);
            out_ += "<line x1=\"" + num(kLeft - 5) + "\" y1=\"" + num(py) + "\" x2=\"" +
                    num(right) + "\" y2=\"" + num(py) + "\" stroke=\"#ddd\"/>";
            out_ += "<text x=\"" + num(kLeft - 8) + "\" y=\"" + num(py + 4) +
                    "\" text-anchor=\"end\">" + tick_label(v, y.step) + "</text>\n";
        }
        out_ += "<text x=\"" + num(kLeft) + "\" y=\"" + num(top - 6) + "\">" + label +
                "</text>\n</g>\n";
    }

    double sx(double t) const { return left_ + (t - x_.lo) / (x_.hi - x_.lo) * kCol; }
    // SVG's y grows downwards, so the value is subtracted from the bottom edge: on a scale of 0 to
    // 800, a value of 200 lies 17.5 above it, at top + 52.5.
    double sy(double v) const { return top_ + kPanel - (v - y_.lo) / (y_.hi - y_.lo) * kPanel; }

    // Readings as steps: each holds until the next, the last one until
    // `end` (the drop-out that ended the run, or the end of the input).
    void steps(const std::vector<Point>& pts, double end, const char* colour) {
        if (pts.empty()) {
            return;
        }
        out_ += "<polyline fill=\"none\" stroke=\"" + std::string(colour) +
                "\" stroke-width=\"1.5\" points=\"";
        // Each reading after the first adds two points, one at its time with the old value and one
        // with its own. Readings (1, 400) and (2, 500) with end 3 give the corners (1, 400), (2,
        // 400), (2, 500), (3, 500).
        for (size_t i = 0; i < pts.size(); ++i) {
            if (i > 0) {
                out_ += num(sx(pts[i].first)) + "," + num(sy(pts[i - 1].second)) + " ";
            }
            out_ += num(sx(pts[i].first)) + "," + num(sy(pts[i].second)) + " ";
        }
        out_ +=
            num(sx(std::max(end, pts.back().first))) + "," + num(sy(pts.back().second)) + "\"/>\n";
        // A run of a single reading at the very end has a line of no length; the dot keeps it
        // visible.
        dot(pts.front(), colour);
    }
    // A shaded band over the panel's height from `from` to `to`.
    void band(double from, double to) {
        // At least one unit wide, so a short drop-out on a long time axis does not vanish.
        out_ += "<rect x=\"" + num(sx(from)) + "\" y=\"" + num(top_) + "\" width=\"" +
                num(std::max(1.0, sx(to) - sx(from))) + "\" height=\"" + num(kPanel) +
                "\" fill=\"#f4b6b6\" fill-opacity=\"0.6\"/>\n";
    }
    void dot(const Point& p, const char* colour) {
        out_ += "<circle cx=\"" + num(sx(p.first)) + "\" cy=\"" + num(sy(p.second)) +
                "\" r=\"2.5\" fill=\"" + colour + "\"/>\n";
    }
    // A cross on the panel's top edge.
    void cross(double t, const char* colour) {
        const double x = sx(t), y = top_ + 6;
        out_ += "<path d=\"M" + num(x - 4) + "," + num(y - 4) + "L" + num(x + 4) + "," +
                num(y + 4) + "M" + num(x - 4) + "," + num(y + 4) + "L" + num(x + 4) + "," +
                num(y - 4) + "\" stroke=\"" + colour + "\" stroke-width=\"1.5\"/>\n";
    }

  private:
    std::string& out_;
    double left_, top_;
    Range x_, y_;
};

// Works character by character, so the & of an inserted entity is not escaped again. Quotes pass
// through unchanged: the result is for text between tags, not for attributes.
std::string escape(const std::string& s) {
    std::string o;
    for (char c : s) {
        o += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
    }
    return o;
}

}  // namespace

std::string svg_document(const PlotData& d, const std::string& title) {
    // The limits start at 0, so zero is on every scale. The times of the current readings are not
    // looked at, because add_values stores them with the same times as the voltages.
    double t_hi = 0, v_hi = 0, v_lo = 0, a_hi = 0, a_lo = 0, l_hi = 0;
    for (const auto& kv : d.modules()) {
        const ModuleSeries& m = kv.second;
        for (const auto& run : m.voltage) {
            for (const Point& p : run) {
                t_hi = std::max(t_hi, p.first);
                v_hi = std::max(v_hi, p.second);
                v_lo = std::min(v_lo, p.second);
            }
        }
        for (const auto& run : m.current) {
            for (const Point& p : run) {
                a_hi = std::max(a_hi, p.second);
                a_lo = std::min(a_lo, p.second);
            }
        }
        for (const Point& p : m.latency_ms) {
            t_hi = std::max(t_hi, p.first);
            l_hi = std::max(l_hi, p.second);
        }
        for (double t : m.unanswered) {
            t_hi = std::max(t_hi, t);
        }
    }
    const Range x = value_range(0, t_hi);
    // Without modules the page keeps the height of one row, below a title and legend that are
    // still drawn.
    const size_t rows = std::max<size_t>(1, d.modules().size());
    const double height = kTop + rows * (kPanel + kRowGap) + 20;
    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(kWidth) + "\" height=\"" +
           num(height) + "\" viewBox=\"0 0 " + num(kWidth) + " " + num(height) +
           "\" font-family=\"sans-serif\" font-size=\"11\">\n";
    out += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    out += "<text x=\"" + num(kWidth / 2) + "\" y=\"20\" text-anchor=\"middle\" font-size=\"15\">" +
           escape(title) + "</text>\n";

    // What the marks mean: each module has its own row, so equal series
    // never hide one another.
    out += "<g id=\"legend\">\n<text x=\"" + num(kLeft) +
           "\" y=\"40\">one row per module, the same scales in every row; a reading holds until "
           "the next one</text>\n";
    out += "<rect x=\"" + num(kLeft) +
           "\" y=\"50\" width=\"16\" height=\"10\" fill=\"#f4b6b6\"/>"
           "<text x=\"" +
           num(kLeft + 22) + "\" y=\"59\">drop-out: no answer to a voltage read</text>";
    const double cx = kLeft + 280;
    out += "<path d=\"M" + num(cx) + ",51L" + num(cx + 8) + ",59M" + num(cx) + ",59L" +
           num(cx + 8) + ",51\" stroke=\"black\" stroke-width=\"1.5\"/>";
    out += "<text x=\"" + num(cx + 14) + "\" y=\"59\">unanswered</text>\n</g>\n";

    struct PanelKind {
        const char* name;
        const char* label;
        Range y;
    };
    const PanelKind panels[] = {{"voltage", "voltage (V)", value_range(v_lo, v_hi)},
                                {"current", "current (A)", value_range(a_lo, a_hi)},
                                {"latency", "answer latency (ms)", value_range(0, l_hi)}};
    size_t row = 0;
    for (const auto& kv : d.modules()) {
        // The 16 colours repeat from the 17th module on; the row and its label still tell the
        // modules apart.
        const char* colour = kColours[row % (sizeof kColours / sizeof kColours[0])];
        const ModuleSeries& m = kv.second;
        const std::string mod = "module-" + std::to_string(kv.first);
        const double top = kTop + row * (kPanel + kRowGap) + 14;
        out += "<text x=\"8\" y=\"" + num(top + kPanel / 2) + "\" font-weight=\"bold\">module " +
               std::to_string(kv.first) + "</text>\n";
        for (int i = 0; i < 3; ++i) {
            const PanelKind& s = panels[i];
            // The columns start at 110, 400 and 690, so the last one ends at 930 on a page 960
            // wide.
            Panel panel(out, std::string(s.name) + "-" + mod, s.label, kLeft + i * (kCol + kColGap),
                        top, x, s.y);
            // Written before the series so that the bands lie behind the lines and dots.
            if (!m.dropouts.empty()) {
                out += std::string("<g id=\"dropout-") + s.name + "-" + mod +
                       "\" class=\"dropout\">\n";
                for (const auto& g : m.dropouts) {
                    // A drop-out never closed by a reading is shaded to the end of the axis.
                    panel.band(g.first, std::isnan(g.second) ? x.hi : g.second);
                }
                out += "</g>\n";
            }
            out += "<g id=\"" + std::string(s.name) + "-" + mod + "\" class=\"series\">\n";
            if (i < 2) {
                const auto& runs = i == 0 ? m.voltage : m.current;
                for (size_t r = 0; r < runs.size(); ++r) {
                    // A run still open holds its last value to the time of the last event of any
                    // module, t_hi, not to the rounded end of the axis.
                    const double end =
                        r < m.run_end.size() && !std::isnan(m.run_end[r]) ? m.run_end[r] : t_hi;
                    panel.steps(runs[r], end, colour);
                }
            } else {
                for (const Point& p : m.latency_ms) {
                    panel.dot(p, colour);
                }
            }
            out += "</g>\n";
            // Inside the panel loop, so each unanswered request is marked in all three panels of
            // its module and can be compared with every quantity.
            if (!m.unanswered.empty()) {
                out += std::string("<g id=\"unanswered-") + s.name + "-" + mod +
                       "\" class=\"unanswered\">\n";
                for (double t : m.unanswered) {
                    panel.cross(t, "black");
                }
                out += "</g>\n";
            }
        }
        ++row;
    }
    out += "</svg>\n";
    return out;
}

}  // namespace zqndecode
