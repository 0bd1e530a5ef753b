// The picture of a capture: one row of small panels per module (its
// voltage, current and answer latency over time, on scales shared by all
// rows), as one SVG document with axes and a legend. A reading holds until
// the next one (drawn as steps). Requests left unanswered show as crosses,
// and a voltage/current read left unanswered ends the module's line there
// and starts a drop-out, shaded in each of its panels until it answers
// again.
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
    std::vector<double> run_end;     // where each run ends: a drop-out, or NaN (open)
    std::vector<Point> latency_ms;   // each paired answer
    std::vector<double> unanswered;  // request times
    // Drop-outs: from the unanswered read to the next answer (NaN: to the end).
    std::vector<std::pair<double, double>> dropouts;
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
// "current-module-N", "latency-module-N" (the series), in each of these
// panels "unanswered-voltage-module-N" (the crosses) and
// "dropout-voltage-module-N" (the shaded drop-outs) and so on, the axes
// "x-axis-voltage-module-N", "y-axis-voltage-module-N" (and so on), "legend".
std::string svg_document(const PlotData& d, const std::string& title);

}  // namespace zqndecode
