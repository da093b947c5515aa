#include "Report.h"

#include <cmath>
#include <cstdio>

#include "core/FFTConfig.h"

namespace zorva::cli {

namespace {

std::string format(const char* fmt, double value) {
    char text[64];
    std::snprintf(text, sizeof text, fmt, value);
    return text;
}

// A level that means "nothing measured" prints as such rather than as −120.
std::string level(float value, const char* unit, float floor) {
    if (!(value > floor)) return std::string("-inf ") + unit;
    return format("%.1f ", value) + unit;
}

std::string duration(double seconds) {
    // Rounded to the millisecond first, so 1.9996 s reads 0:02.000, not 0:01.000.
    const long long totalMs = std::llround(seconds * 1000.0);
    char text[64];
    std::snprintf(text, sizeof text, "%lld:%02lld.%03lld", totalMs / 60000, (totalMs / 1000) % 60, totalMs % 1000);
    return text;
}

json::Json levelJson(float value, float floor) {
    if (!(value > floor) || !std::isfinite(value)) return nullptr;
    return json::fromFloat(value);
}

// One aligned line of a text report, however long its value.
void appendLine(std::string& out, const std::string& label, const std::string& value) {
    out += "  " + label;
    if (label.size() < 22) out.append(22 - label.size(), ' ');
    out += " " + value + "\n";
}

std::string formatText(const FileFormat& f) {
    return f.container + " " + f.encoding + ", " + format("%.0f Hz", f.sampleRate) + ", " +
           std::to_string(f.channels) + (f.channels == 1 ? " channel" : " channels");
}

json::Json formatJson(const FileFormat& f) {
    return {{"container", f.container},
            {"encoding", f.encoding},
            {"sampleRate", f.sampleRate},
            {"channels", f.channels},
            {"frames", f.frames ? json::Json(*f.frames) : json::Json(nullptr)}};
}

// How long the input lasted, and the header's broken promise if it ended early.
std::string durationText(double seconds, bool truncated, std::optional<std::int64_t> promisedFrames,
                         double sampleRate) {
    std::string text = duration(seconds);
    if (truncated)
        text += promisedFrames ? "  TRUNCATED, the header promises " + duration(double(*promisedFrames) / sampleRate)
                               : std::string("  TRUNCATED");
    return text;
}

}  // namespace

std::string printable(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    auto escapeByte = [&](unsigned char b) {
        out += "\\x";
        out += hex[b >> 4];
        out += hex[b & 0xF];
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            switch (b) {
                case '\n': out += "\\n"; break;
                case '\t': out += "\\t"; break;
                case '\r': out += "\\r"; break;
                case '\\': out += "\\\\"; break;
                default:
                    if (b < 0x20 || b == 0x7F)
                        escapeByte(b);
                    else
                        out += char(b);
            }
            ++i;
            continue;
        }
        // A UTF-8 sequence is kept whole when it is well formed (no overlong
        // form, no surrogate, nothing above U+10FFFF) and not a C1 control.
        const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
        bool valid = length >= 2 && b <= 0xF4 && i + length <= text.size();
        std::uint32_t code = length == 2 ? b & 0x1F : length == 3 ? b & 0x0F : b & 0x07;
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            valid = (c & 0xC0) == 0x80;
            code = (code << 6) | (c & 0x3F);
        }
        const std::uint32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        valid = valid && code >= smallest && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF) &&
                !(code >= 0x80 && code <= 0x9F);
        if (valid) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            escapeByte(b);
            ++i;
        }
    }
    return out;
}

std::string truncationNote(std::optional<std::int64_t> promisedFrames, std::int64_t heldFrames, double sampleRate) {
    const std::string held =
        "the file holds " + duration(double(heldFrames) / sampleRate) + " (" + std::to_string(heldFrames) + " frames)";
    if (!promisedFrames) return "it ends in the middle of its audio; " + held;
    return "the header promises " + duration(double(*promisedFrames) / sampleRate) + " (" +
           std::to_string(*promisedFrames) + " frames), " + held;
}

namespace {

std::string timeText(const std::optional<double>& seconds) {
    return seconds ? " at " + duration(*seconds) : std::string();
}

json::Json secondsJson(const std::optional<double>& seconds) {
    return seconds ? json::Json(*seconds) : json::Json(nullptr);
}

json::Json optionalLevelJson(const std::optional<float>& value) {
    return value && std::isfinite(*value) ? json::fromFloat(*value) : json::Json(nullptr);
}

std::string verdictText(const GateVerdict& v, const Measurement& m) {
    std::string text = v.passed ? "PASS: " : "FAIL: ";
    if (v.deviationLU)
        text += format("%.1f LUFS", m.integratedLUFS) + ", " + format("%+.1f LU", *v.deviationLU) + " from ";
    else
        text += "no loudness above the gates, ";
    text += v.targetName + (v.targetName.find("LUFS") == std::string::npos ? format(" (%.1f LUFS)", v.targetLUFS) : "") +
            (v.withinTolerance ? ", within" : ", outside") + format(" the %.1f LU tolerance", v.toleranceLU);
    text += v.overs == 0 ? format("; no true peak above %.1f dBTP", v.ceilingDBTP)
                         : "; " + std::to_string(v.overs) + (v.overs == 1 ? " run" : " runs") +
                               format(" of true peak above %.1f dBTP", v.ceilingDBTP);
    return text;
}

// A report names at most this many overs in text; JSON lists them all.
constexpr std::size_t kOversShownInText = 20;

}  // namespace

std::string textReport(const Measurement& m, const std::optional<GateVerdict>& verdict) {
    std::string out;
    auto line = [&](const std::string& label, const std::string& value) { appendLine(out, label, value); };
    out += printable(m.path) + "\n";
    if (!m.format.container.empty() && m.format.container != "album") line("Format", formatText(m.format));
    line("Duration", durationText(m.durationSeconds, m.truncated, m.promisedFrames, m.format.sampleRate));
    if (!m.layout.name.empty()) line("Measured as", m.layout.name);
    line("Integrated", m.integratedGated ? level(m.integratedLUFS, "LUFS", -1e9f)
                                         : std::string("-inf LUFS (nothing above the -70 LUFS gate)"));
    if (m.gating.integratedGateLUFS) line("Integrated gate", level(*m.gating.integratedGateLUFS, "LUFS", -1e9f));
    std::string range = format("%.1f LU", m.loudnessRange);
    if (m.gating.loudnessRangeLowLUFS && m.gating.loudnessRangeHighLUFS)
        range += ", " + format("%.1f", *m.gating.loudnessRangeLowLUFS) + " to " +
                 format("%.1f LUFS", *m.gating.loudnessRangeHighLUFS);
    line("Loudness range", range);
    if (m.gating.loudnessRangeGateLUFS) line("LRA gate", level(*m.gating.loudnessRangeGateLUFS, "LUFS", -1e9f));
    line("True peak max", level(m.truePeakMaxDBTP, "dBTP", -160.0f));
    line("Sample peak max", level(m.samplePeakMaxDBFS, "dBFS", -160.0f));
    line("Momentary max", level(m.momentaryMaxLUFS, "LUFS", -120.0f) + timeText(m.momentaryMaxSeconds));
    line("Short-term max", level(m.shortTermMaxLUFS, "LUFS", -120.0f) + timeText(m.shortTermMaxSeconds));
    if (m.overs.empty()) {
        line("True peak overs", format("none above %.1f dBTP", m.ceilingDBTP));
    } else {
        line("True peak overs", std::to_string(m.overs.size()) + format(" above %.1f dBTP", m.ceilingDBTP));
        for (std::size_t i = 0; i < m.overs.size() && i < kOversShownInText; ++i)
            line("", duration(m.overs[i].startSeconds) + " to " + duration(m.overs[i].endSeconds) + ", highest " +
                         format("%.1f dBTP", m.overs[i].highestDBTP));
        if (m.overs.size() > kOversShownInText)
            line("", "and " + std::to_string(m.overs.size() - kOversShownInText) + " more (all of them in --json)");
    }
    if (m.dynamicRange) line("Dynamic range", "DR" + std::to_string(*m.dynamicRange));
    const bool measurable = m.integratedGated;
    for (const auto& platform : loudnessPlatforms()) {
        std::string value;
        if (!measurable) {
            value = "no loudness to normalise";
        } else {
            const float gain = platform.lufs - m.integratedLUFS;
            const float peakAfter = m.truePeakMaxDBTP + gain;
            value = format("%+.1f dB", gain) + " to " + format("%.0f LUFS", platform.lufs) + ", true peak " +
                    format("%.1f dBTP", peakAfter) +
                    (peakAfter > m.ceilingDBTP ? format("  OVER %g dBTP", m.ceilingDBTP) : std::string("  ok"));
        }
        line(std::string(platform.chipLabel), value);
    }
    if (verdict) line("Verdict", verdictText(*verdict, m));
    return out;
}

json::Json jsonReport(const Measurement& m, const std::optional<GateVerdict>& verdict) {
    json::Json targets = json::Json::array();
    const bool measurable = m.integratedGated;
    for (const auto& platform : loudnessPlatforms()) {
        json::Json t = {{"name", std::string(platform.chipLabel)}, {"targetLUFS", json::fromFloat(platform.lufs)}};
        if (measurable) {
            const float gain = platform.lufs - m.integratedLUFS;
            const float peakAfter = m.truePeakMaxDBTP + gain;
            t["gainDB"] = json::fromFloat(gain);
            t["truePeakAfterDBTP"] = json::fromFloat(peakAfter);
            t["exceedsTruePeakCeiling"] = peakAfter > m.ceilingDBTP;
        } else {
            t["gainDB"] = nullptr;
            t["truePeakAfterDBTP"] = nullptr;
            t["exceedsTruePeakCeiling"] = nullptr;
        }
        targets.push_back(std::move(t));
    }
    json::Json overs = json::Json::array();
    for (const auto& o : m.overs)
        overs.push_back({{"startSeconds", o.startSeconds},
                         {"endSeconds", o.endSeconds},
                         {"highestDBTP", json::fromFloat(o.highestDBTP)}});
    json::Json weights = json::Json::array();
    for (float w : m.layout.weights) weights.push_back(json::fromFloat(w));
    json::Json report = {
        {"path", m.path},
        {"format", formatJson(m.format)},
        {"channelLayout", m.layout.name},
        {"channelWeights", std::move(weights)},
        {"durationSeconds", m.durationSeconds},
        {"truncated", m.truncated},
        {"promisedFrames", m.promisedFrames ? json::Json(*m.promisedFrames) : json::Json(nullptr)},
        {"integratedLUFS", m.integratedGated ? levelJson(m.integratedLUFS, -1e9f) : json::Json(nullptr)},
        {"integratedGateLUFS", optionalLevelJson(m.gating.integratedGateLUFS)},
        {"loudnessRangeLU", json::fromFloat(m.loudnessRange)},
        {"loudnessRangeLowLUFS", optionalLevelJson(m.gating.loudnessRangeLowLUFS)},
        {"loudnessRangeHighLUFS", optionalLevelJson(m.gating.loudnessRangeHighLUFS)},
        {"loudnessRangeGateLUFS", optionalLevelJson(m.gating.loudnessRangeGateLUFS)},
        {"truePeakMaxDBTP", levelJson(m.truePeakMaxDBTP, -160.0f)},
        {"samplePeakMaxDBFS", levelJson(m.samplePeakMaxDBFS, -160.0f)},
        {"momentaryMaxLUFS", levelJson(m.momentaryMaxLUFS, -120.0f)},
        {"momentaryMaxSeconds", secondsJson(m.momentaryMaxSeconds)},
        {"shortTermMaxLUFS", levelJson(m.shortTermMaxLUFS, -120.0f)},
        {"shortTermMaxSeconds", secondsJson(m.shortTermMaxSeconds)},
        {"truePeakCeilingDBTP", json::fromFloat(m.ceilingDBTP)},
        {"truePeakOvers", std::move(overs)},
        {"dynamicRange", m.dynamicRange ? json::Json(*m.dynamicRange) : json::Json(nullptr)},
        {"targets", std::move(targets)},
    };
    if (verdict) {
        report["verdict"] = {
            {"target", verdict->targetName},
            {"targetLUFS", json::fromFloat(verdict->targetLUFS)},
            {"toleranceLU", json::fromFloat(verdict->toleranceLU)},
            {"deviationLU", optionalLevelJson(verdict->deviationLU)},
            {"withinTolerance", verdict->withinTolerance},
            {"truePeakCeilingDBTP", json::fromFloat(verdict->ceilingDBTP)},
            {"truePeakOvers", verdict->overs},
            {"passed", verdict->passed},
        };
    }
    return report;
}

std::string textReport(const SnapshotResult& r) {
    std::string out;
    auto line = [&](const std::string& label, const std::string& value) { appendLine(out, label, value); };
    out += printable(r.path) + "\n";
    line("Format", formatText(r.format));
    line("Played", durationText(r.durationSeconds, r.truncated, r.promisedFrames, r.format.sampleRate) + " in " +
                       std::to_string(r.hostBlockFrames) + "-frame blocks through a plug-in session");
    line("Integrated", level(r.integratedLUFS, "LUFS", -70.0f));
    line("Momentary", level(r.momentaryLUFS, "LUFS", -120.0f) + ", max " + level(r.momentaryMaxLUFS, "LUFS", -120.0f));
    line("Short-term",
         level(r.shortTermLUFS, "LUFS", -120.0f) + ", max " + level(r.shortTermMaxLUFS, "LUFS", -120.0f));
    std::string range = format("%.1f LU", r.loudnessRange);
    if (r.loudnessRangeLowLUFS && r.loudnessRangeHighLUFS)
        range += ", " + format("%.1f", *r.loudnessRangeLowLUFS) + " to " + format("%.1f LUFS", *r.loudnessRangeHighLUFS);
    line("Loudness range", range);
    line("Measured", format("%.1f s", r.measuredSeconds));
    line("True peak max", level(r.truePeakMaxDBTP, "dBTP", -160.0f));
    line("Sample peak max", level(r.samplePeakMaxDBFS, "dBFS", -160.0f));
    line("Level L / R", "peak " + level(r.peakDBL, "", -120.0f) + "/ " + level(r.peakDBR, "dBFS", -120.0f) +
                            ", RMS " + level(r.rmsDBL, "", -120.0f) + "/ " + level(r.rmsDBR, "dBFS", -120.0f));
    line("Correlation", r.correlation ? format("%+.2f", *r.correlation) : std::string("none"));
    line("Editor view",
         printable(r.picture) + " (" + std::to_string(r.width) + " x " + std::to_string(r.height) + " px)");
    return out;
}

json::Json jsonReport(const SnapshotResult& r) {
    return {
        {"path", r.path},
        {"format", formatJson(r.format)},
        {"durationSeconds", r.durationSeconds},
        {"truncated", r.truncated},
        {"promisedFrames", r.promisedFrames ? json::Json(*r.promisedFrames) : json::Json(nullptr)},
        {"hostBlockFrames", r.hostBlockFrames},
        {"hops", r.hops},
        {"integratedLUFS", levelJson(r.integratedLUFS, -70.0f)},
        {"loudnessRangeLU", json::fromFloat(r.loudnessRange)},
        {"loudnessRangeLowLUFS", r.loudnessRangeLowLUFS ? levelJson(*r.loudnessRangeLowLUFS, -1e9f) : json::Json(nullptr)},
        {"loudnessRangeHighLUFS",
         r.loudnessRangeHighLUFS ? levelJson(*r.loudnessRangeHighLUFS, -1e9f) : json::Json(nullptr)},
        {"momentaryLUFS", levelJson(r.momentaryLUFS, -120.0f)},
        {"shortTermLUFS", levelJson(r.shortTermLUFS, -120.0f)},
        {"momentaryMaxLUFS", levelJson(r.momentaryMaxLUFS, -120.0f)},
        {"shortTermMaxLUFS", levelJson(r.shortTermMaxLUFS, -120.0f)},
        {"measuredSeconds", r.measuredSeconds},
        {"truePeakMaxDBTP", levelJson(r.truePeakMaxDBTP, -160.0f)},
        {"samplePeakMaxDBFS", levelJson(r.samplePeakMaxDBFS, -160.0f)},
        {"levels",
         {{"peakDBL", levelJson(r.peakDBL, -120.0f)},
          {"peakDBR", levelJson(r.peakDBR, -120.0f)},
          {"rmsDBL", levelJson(r.rmsDBL, -120.0f)},
          {"rmsDBR", levelJson(r.rmsDBR, -120.0f)},
          {"correlation", r.correlation && std::isfinite(*r.correlation) ? json::fromFloat(*r.correlation)
                                                                         : json::Json(nullptr)}}},
        {"picture", {{"path", r.picture}, {"width", r.width}, {"height", r.height}}},
    };
}

}  // namespace zorva::cli
