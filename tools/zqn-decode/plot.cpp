#include "plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zqndecode {

void PlotData::add_values(uint8_t module, double t_s, double volts, double amps) {
    ModuleSeries& m = modules_[module];
    bool& broken = broken_[module];
    if (m.voltage.empty() || broken) {
        m.voltage.emplace_back();
        m.current.emplace_back();
        broken = false;
    }
    m.voltage.back().push_back({t_s, volts});
    m.current.back().push_back({t_s, amps});
}

void PlotData::add_latency(uint8_t module, double t_s, double ms) {
    modules_[module].latency_ms.push_back({t_s, ms});
}

void PlotData::add_unanswered(uint8_t module, double t_s, bool breaks) {
    modules_[module].unanswered.push_back(t_s);
    if (breaks) {
        broken_[module] = true;
    }
}

namespace {

const char* const kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b",
                                "#e377c2", "#7f7f7f", "#bcbd22", "#17becf", "#393b79", "#637939",
                                "#8c6d31", "#843c39", "#7b4173", "#3182bd"};

const double kWidth = 900, kLeft = 70, kRight = 150, kTop = 40, kPanel = 190, kGap = 50;

std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

std::string tick_label(double v, double step) {
    char buf[32];
    const int digits = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step)));
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

// A "nice" step (1, 2 or 5 times a power of ten) for about 5 ticks.
double nice_step(double span) {
    if (!(span > 0)) {
        return 1;
    }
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
    if (!(hi > lo)) {
        hi = lo + 1;
    }
    r.step = nice_step(hi - lo);
    r.lo = std::floor(lo / r.step) * r.step;
    r.hi = std::ceil(hi / r.step) * r.step;
    if (r.hi <= r.lo) {
        r.hi = r.lo + r.step;
    }
    return r;
}

class Panel {
  public:
    Panel(std::string& out, const std::string& name, const std::string& label, double top, Range x,
          Range y)
        : out_(out), top_(top), x_(x), y_(y) {
        const double right = kWidth - kRight, bottom = top + kPanel;
        out_ += "<g id=\"x-axis-" + name + "\" class=\"axis\">\n";
        out_ += "<line x1=\"" + num(kLeft) + "\" y1=\"" + num(bottom) + "\" x2=\"" + num(right) +
                "\" y2=\"" + num(bottom) + "\" stroke=\"black\"/>\n";
        for (double t = x.lo; t <= x.hi + x.step / 2; t += x.step) {
            const double px = sx(t);
            out_ += "<line x1=\"" + num(px) + "\" y1=\"" + num(bottom) + "\" x2=\"" + num(px) +
                    "\" y2=\"" + num(bottom + 5) + "\" stroke=\"black\"/>";
            out_ += "<text x=\"" + num(px) + "\" y=\"" + num(bottom + 18) +
                    "\" text-anchor=\"middle\">" + tick_label(t, x.step) + "</text>\n";
        }
        out_ += "<text x=\"" + num((kLeft + right) / 2) + "\" y=\"" + num(bottom + 36) +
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
        out_ += "<text transform=\"translate(" + num(kLeft - 52) + "," + num(top + kPanel / 2) +
                ") rotate(-90)\" text-anchor=\"middle\">" + label + "</text>\n</g>\n";
    }

    double sx(double t) const {
        return kLeft + (t - x_.lo) / (x_.hi - x_.lo) * (kWidth - kLeft - kRight);
    }
    double sy(double v) const { return top_ + kPanel - (v - y_.lo) / (y_.hi - y_.lo) * kPanel; }

    void line(const std::vector<Point>& pts, const char* colour) {
        if (pts.size() == 1) {
            dot(pts[0], colour);
            return;
        }
        out_ += "<polyline fill=\"none\" stroke=\"" + std::string(colour) +
                "\" stroke-width=\"1.5\" points=\"";
        for (const Point& p : pts) {
            out_ += num(sx(p.first)) + "," + num(sy(p.second)) + " ";
        }
        out_ += "\"/>\n";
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
    double top_;
    Range x_, y_;
};

std::string escape(const std::string& s) {
    std::string o;
    for (char c : s) {
        o += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
    }
    return o;
}

}  // namespace

std::string svg_document(const PlotData& d, const std::string& title) {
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
    const double height = kTop + 3 * kPanel + 3 * kGap;
    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(kWidth) + "\" height=\"" +
           num(height) + "\" viewBox=\"0 0 " + num(kWidth) + " " + num(height) +
           "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    out += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    out += "<text x=\"" + num(kWidth / 2) + "\" y=\"22\" text-anchor=\"middle\" font-size=\"15\">" +
           escape(title) + "</text>\n";

    struct PanelKind {
        const char* name;
        const char* label;
        Range y;
    };
    const PanelKind panels[] = {{"voltage", "voltage (V)", value_range(v_lo, v_hi)},
                                {"current", "current (A)", value_range(a_lo, a_hi)},
                                {"latency", "answer latency (ms)", value_range(0, l_hi)}};
    for (int i = 0; i < 3; ++i) {
        const PanelKind& s = panels[i];
        Panel panel(out, s.name, s.label, kTop + i * (kPanel + kGap), x, s.y);
        size_t k = 0;
        for (const auto& kv : d.modules()) {
            const char* colour = kColours[k++ % (sizeof kColours / sizeof kColours[0])];
            const ModuleSeries& m = kv.second;
            const std::string id = std::string(s.name) + "-module-" + std::to_string(kv.first);
            out += "<g id=\"" + id + "\" class=\"series\">\n";
            if (i == 0 || i == 1) {
                for (const auto& run : i == 0 ? m.voltage : m.current) {
                    panel.line(run, colour);
                }
            } else {
                for (const Point& p : m.latency_ms) {
                    panel.dot(p, colour);
                }
            }
            out += "</g>\n";
            if (i == 2 && !m.unanswered.empty()) {
                out += "<g id=\"unanswered-module-" + std::to_string(kv.first) +
                       "\" class=\"unanswered\">\n";
                for (double t : m.unanswered) {
                    panel.cross(t, colour);
                }
                out += "</g>\n";
            }
        }
    }

    out += "<g id=\"legend\">\n";
    double y = kTop + 10;
    size_t k = 0;
    for (const auto& kv : d.modules()) {
        const char* colour = kColours[k++ % (sizeof kColours / sizeof kColours[0])];
        const double lx = kWidth - kRight + 20;
        out += "<line x1=\"" + num(lx) + "\" y1=\"" + num(y) + "\" x2=\"" + num(lx + 20) +
               "\" y2=\"" + num(y) + "\" stroke=\"" + colour + "\" stroke-width=\"2\"/>";
        out += "<text x=\"" + num(lx + 26) + "\" y=\"" + num(y + 4) + "\">module " +
               std::to_string(kv.first) + "</text>\n";
        y += 18;
    }
    const double lx = kWidth - kRight + 20;
    out += "<path d=\"M" + num(lx + 6) + "," + num(y - 4) + "L" + num(lx + 14) + "," + num(y + 4) +
           "M" + num(lx + 6) + "," + num(y + 4) + "L" + num(lx + 14) + "," + num(y - 4) +
           "\" stroke=\"black\" stroke-width=\"1.5\"/>";
    out += "<text x=\"" + num(lx + 26) + "\" y=\"" + num(y + 4) + "\">unanswered</text>\n";
    out += "</g>\n</svg>\n";
    return out;
}

}  // namespace zqndecode
