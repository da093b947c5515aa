#include "plugin/standalone/StandaloneOptions.h"

namespace zorva {

std::optional<StandaloneOptions> StandaloneOptions::parse(const std::vector<std::string>& args, std::string& error) {
    StandaloneOptions o;
    bool formatGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--no-gui") {
            o.noGui = true;
        } else if (arg == "--connect") {
            o.connect = true;
        } else if (arg == "--json") {
            o.json = true;
        } else if (arg == "--series" && hasValue) {
            o.series = args[++i];
        } else if (arg == "--format" && hasValue) {
            const std::string& f = args[++i];
            if (f == "csv")
                o.seriesFormat = cli::SeriesWriter::Format::csv;
            else if (f == "jsonl" || f == "json" || f == "ndjson")
                o.seriesFormat = cli::SeriesWriter::Format::jsonLines;
            else {
                error = "--format: csv or jsonl";
                return std::nullopt;
            }
            formatGiven = true;
        } else if (arg.empty()) {
            // Some launchers pass an empty argument for a field code with
            // nothing in it.
        } else {
            error = "unknown option " + arg;
            return std::nullopt;
        }
    }
    if (o.series.empty()) {
        error = "--series: a file name, or - for standard output";
        return std::nullopt;
    }
    if (o.series != "-") {
        const auto format = cli::SeriesWriter::formatFor(o.series);
        if (!format) {
            error = "--series: the file name must end in .csv, .jsonl, .ndjson or .json";
            return std::nullopt;
        }
        if (formatGiven && *format != o.seriesFormat) {
            error = "--format contradicts the --series file's name";
            return std::nullopt;
        }
        o.seriesFormat = *format;
    }
    const bool headlessOnly = o.series != "-" || formatGiven || o.json;
    if (headlessOnly && !o.noGui) {
        error = "--series, --format and --json need --no-gui";
        return std::nullopt;
    }
    return o;
}

}  // namespace zorva
