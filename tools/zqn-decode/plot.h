// The picture of a capture: each module's voltage and current over time,
// and the latency of its answers, as one SVG document with axes and a
// legend. Requests left unanswered show as crosses, and a voltage/current
// read left unanswered breaks that module's lines.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zqndecode {

using Point = std::pair<double, double>;  // seconds since the first frame, value

struct ModuleSeries {
    std::vector<std::vector<Point>> voltage, current;  // unbroken runs
    std::vector<Point> latency_ms;                     // each paired answer
    std::vector<double> unanswered;                    // request times
};

class PlotData {
  public:
    // A module's answered voltage and current.
    void add_values(uint8_t module, double t_s, double volts, double amps);
    void add_latency(uint8_t module, double t_s, double ms);
    // A request to the module that was not answered in time; `breaks` for a
    // voltage/current read.
    void add_unanswered(uint8_t module, double t_s, bool breaks);

    const std::map<uint8_t, ModuleSeries>& modules() const { return modules_; }
    bool empty() const { return modules_.empty(); }

  private:
    std::map<uint8_t, ModuleSeries> modules_;
    std::map<uint8_t, bool> broken_;  // next value starts a new run
};

// The SVG document. Element ids name what they hold: "voltage-module-N",
// "current-module-N", "latency-module-N", "unanswered-module-N", the axes
// "x-axis-voltage", "y-axis-voltage" (and so on), "legend".
std::string svg_document(const PlotData& d, const std::string& title);

}  // namespace zqndecode
