#include "SeriesWriter.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include <unistd.h>

namespace zorva::cli {

namespace {

bool endsWith(const std::string& text, const std::string& suffix) {
    if (text.size() < suffix.size()) return false;
    return std::equal(suffix.rbegin(), suffix.rend(), text.rbegin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

void appendNumber(std::string& out, double value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    out.append(text, end);
}

void appendNumber(std::string& out, float value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    out.append(text, end);
}

}  // namespace

std::optional<SeriesWriter::Format> SeriesWriter::formatFor(const std::string& path) {
    if (endsWith(path, ".csv")) return Format::csv;
    if (endsWith(path, ".jsonl") || endsWith(path, ".ndjson") || endsWith(path, ".json")) return Format::jsonLines;
    return std::nullopt;
}

std::unique_ptr<SeriesWriter> SeriesWriter::open(const std::string& path, Format format, std::string& error) {
    // Standard output through a descriptor of its own, so that closing the
    // series leaves stdout open for a report after it.
    const bool toStdout = path == "-";
    const int out = toStdout ? ::dup(STDOUT_FILENO) : -1;
    std::FILE* file = toStdout ? (out >= 0 ? ::fdopen(out, "w") : nullptr) : std::fopen(path.c_str(), "w");
    if (!file) {
        if (out >= 0) ::close(out);
        error = "cannot write " + (toStdout ? std::string("standard output") : path) + ": " + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<SeriesWriter> writer(new SeriesWriter(file, format, path));
    if (format == Format::csv)
        std::fputs("timeSeconds,momentaryLUFS,shortTermLUFS,integratedLUFS,truePeakDBTP,samplePeakDBFS,rmsDBFS\n",
                   file);
    return writer;
}

SeriesWriter::SeriesWriter(std::FILE* file, Format format, std::string path)
    : file_(file), format_(format), path_(std::move(path)) {
    // Rows are small; write them out in large pieces.
    std::setvbuf(file_, nullptr, _IOFBF, std::size_t(1) << 16);
}

SeriesWriter::~SeriesWriter() {
    if (file_) std::fclose(file_);
}

void SeriesWriter::write(const SeriesRow& row) {
    line_.clear();
    const bool csv = format_ == Format::csv;
    auto key = [&](const char* name) {
        if (csv) {
            if (!line_.empty()) line_ += ',';
        } else {
            line_ += line_.empty() ? "{\"" : ",\"";
            line_ += name;
            line_ += "\":";
        }
    };
    auto loudness = [&](const char* name, const std::optional<float>& v) {
        key(name);
        if (v && std::isfinite(*v))
            appendNumber(line_, *v);
        else if (!csv)
            line_ += "null";
    };
    auto level = [&](const char* name, float v) {
        key(name);
        // Frames never hold anything else; a JSON number cannot be infinite.
        appendNumber(line_, std::isfinite(v) ? v : -200.0f);
    };
    key("timeSeconds");
    appendNumber(line_, row.timeSeconds);
    loudness("momentaryLUFS", row.momentaryLUFS);
    loudness("shortTermLUFS", row.shortTermLUFS);
    loudness("integratedLUFS", row.integratedLUFS);
    level("truePeakDBTP", row.truePeakDBTP);
    level("samplePeakDBFS", row.samplePeakDBFS);
    level("rmsDBFS", row.rmsDBFS);
    line_ += csv ? "\n" : "}\n";
    std::fwrite(line_.data(), 1, line_.size(), file_);
}

void SeriesWriter::flush() { std::fflush(file_); }

bool SeriesWriter::close(std::string& error) {
    const bool failed = std::ferror(file_) != 0;
    const int savedErrno = errno;
    const bool closeFailed = std::fclose(file_) != 0;
    file_ = nullptr;
    if (failed || closeFailed) {
        error = "cannot write " + path_ + ": " + std::strerror(failed ? savedErrno : errno);
        return false;
    }
    return true;
}

}  // namespace zorva::cli
