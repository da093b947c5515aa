#pragma once
// The time series of one measurement: one row per 100 ms hop, as CSV or as
// JSON Lines, chosen by the file's extension. Keys carry their units:
//
//   timeSeconds,momentaryLUFS,shortTermLUFS,integratedLUFS,truePeakDBTP,samplePeakDBFS,rmsDBFS
//   {"timeSeconds":0.1,"momentaryLUFS":-23.01,…}
//
// timeSeconds is the end of the hop. Loudness without any energy in its
// window, and the integrated loudness while no block has passed the gates,
// are empty in CSV and null in JSON; levels sit on the meter's floors (peaks
// −200, RMS −100) in silence. Numbers are written in the shortest form that
// reads back as the same 32-bit value.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace zorva::cli {

struct SeriesRow {
    double timeSeconds = 0;
    std::optional<float> momentaryLUFS;
    std::optional<float> shortTermLUFS;
    std::optional<float> integratedLUFS;  // gated, over everything so far
    float truePeakDBTP = -200.0f;
    float samplePeakDBFS = -200.0f;
    float rmsDBFS = -100.0f;
};

class SeriesWriter {
public:
    enum class Format { csv, jsonLines };

    // The format a file name asks for: ".csv", or ".jsonl", ".ndjson" or
    // ".json" (case ignored); none for any other name.
    static std::optional<Format> formatFor(const std::string& path);

    // Creates (or empties) the file, or writes to standard output when path
    // is "-"; none and the reason in `error` when it cannot.
    static std::unique_ptr<SeriesWriter> open(const std::string& path, Format format, std::string& error);
    ~SeriesWriter();
    SeriesWriter(const SeriesWriter&) = delete;
    SeriesWriter& operator=(const SeriesWriter&) = delete;

    void write(const SeriesRow& row);
    // Hands the rows written so far to the file now, for a reader following
    // a live run; rows are otherwise written out in large pieces.
    void flush();
    // Flushes and closes; false (with the reason) when anything failed to
    // be written.
    bool close(std::string& error);

private:
    SeriesWriter(std::FILE* file, Format format, std::string path);

    std::FILE* file_;
    Format format_;
    std::string path_;
    std::string line_;  // reused for each row
};

}  // namespace zorva::cli
