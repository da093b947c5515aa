// The command-line meter on real files of each format, through its binary.
#include <cairo.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "LoudnessTestSupport.h"
#include "platform/Json.h"

namespace fs = std::filesystem;
using zorva::json::Json;

namespace {

struct RunResult {
    int exitCode = -1;
    std::string out;
};

// Runs a shell command line and collects its standard output.
RunResult runShell(const std::string& command) {
    RunResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
    const int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

RunResult run(const std::string& arguments) {
    return runShell(std::string(ZORVA_METER_BIN) + " " + arguments + " 2>&1");
}

// The meter's standard output and standard error apart. `before` goes in
// front of the command line (a pipe into it, say).
struct ApartResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

class ZorvaMeterCli : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::path(ZORVA_TEST_OUTPUT_DIR) / ("cli-" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // `frames` frames of `sample(frame, channel)`.
    fs::path writeSignal(const std::string& name, int format, int rate, int channels, std::size_t frames,
                         const std::function<float(std::size_t, int)>& sample) {
        const fs::path path = dir / name;
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = channels;
        info.format = format;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
        if (!file) return path;
        std::vector<float> block(std::size_t(4096) * channels);
        for (std::size_t at = 0; at < frames; at += 4096) {
            const std::size_t n = std::min<std::size_t>(4096, frames - at);
            for (std::size_t i = 0; i < n; ++i)
                for (int c = 0; c < channels; ++c) block[i * channels + c] = sample(at + i, c);
            sf_writef_float(file, block.data(), sf_count_t(n));
        }
        sf_close(file);
        return path;
    }

    // A 997 Hz sine at `peakDBFS` in every channel.
    fs::path writeTone(const std::string& name, int format, int rate, int channels, double seconds,
                       double peakDBFS = -23.0) {
        const double amplitude = std::pow(10.0, peakDBFS / 20.0);
        return writeSignal(name, format, rate, channels, std::size_t(seconds * rate), [&](std::size_t i, int) {
            return float(amplitude * std::sin(2.0 * std::numbers::pi * 997.0 * double(i) / rate));
        });
    }

    ApartResult runApart(const std::string& arguments, const std::string& before = "") {
        const fs::path errPath = dir / "stderr.txt";
        const auto r = runShell(before + std::string(ZORVA_METER_BIN) + " " + arguments + " 2>'" + errPath.string() + "'");
        return {r.exitCode, r.out, readAll(errPath)};
    }

    static Json parseJson(const std::string& text) {
        auto parsed = zorva::json::parse(text, {.maxBytes = std::size_t(1) << 24, .maxDepth = 16});
        EXPECT_TRUE(parsed) << text;
        return parsed ? *parsed : Json();
    }

    fs::path dir;
};

}  // namespace

TEST_F(ZorvaMeterCli, MeasuresEveryFormatAndRate) {
    struct Case {
        const char* name;
        int format;
        int rate;
        int channels;
        double expectedLUFS;
        double tolerance;
    };
    // Two channels at −23 dBFS read −23 LUFS; one channel reads 3 dB less;
    // six are 5.1: three front channels, the LFE left out, and two surround
    // channels weighing 1.41 each (10·log10(5.82 / 2) = +4.64 dB).
    const Case cases[] = {
        {"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, -23.0, 0.1},
        {"b.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 2, -23.0, 0.1},
        {"c.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 96000, 2, -23.0, 0.1},
        {"d.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 192000, 2, -23.0, 0.1},
        {"e.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 48000, 2, -23.0, 0.3},
        {"f.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, -26.0, 0.1},
        {"g.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 6, -18.36, 0.1},
        {"h.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 2, -23.0, 0.2},
        {"i.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 384000, 2, -23.0, 0.1},
    };
    std::string arguments = "analyze --json --jobs 3";
    for (const auto& c : cases) arguments += " '" + writeTone(c.name, c.format, c.rate, c.channels, 6.0).string() + "'";
    const auto result = run(arguments);
    ASSERT_EQ(result.exitCode, 0) << result.out;
    const Json report = parseJson(result.out);
    ASSERT_EQ(report["files"].size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const Json& file = report["files"][i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::path(file["path"].get<std::string>()).filename(), c.name);  // order kept
        EXPECT_EQ(file["format"]["sampleRate"].get<double>(), c.rate);
        EXPECT_EQ(file["format"]["channels"].get<int>(), c.channels);
        EXPECT_NEAR(file["durationSeconds"].get<double>(), 6.0, 1e-3);
        EXPECT_NEAR(file["integratedLUFS"].get<double>(), c.expectedLUFS, c.tolerance);
        EXPECT_NEAR(file["samplePeakMaxDBFS"].get<double>(), -23.0, 0.3);
        EXPECT_LT(file["loudnessRangeLU"].get<double>(), 1.0);
        // Spotify's −14 target: gain = −14 − integrated, and the tone stays far below −1 dBTP.
        const Json& spotify = file["targets"][0];
        EXPECT_EQ(spotify["name"], "Spotify");
        EXPECT_NEAR(spotify["gainDB"].get<double>(), -14.0 - c.expectedLUFS, c.tolerance);
        EXPECT_FALSE(spotify["exceedsTruePeakCeiling"].get<bool>());
    }
}

TEST_F(ZorvaMeterCli, TextReportNamesTheTargetsAndFlagsPeaksOverTheCeiling) {
    // A stereo tone at −3 dBFS reads −3 LUFS: −11 dB reaches Spotify's −14.
    const auto loud = writeTone("loud.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, 4.0, -3.0);
    // A quiet tone with one near-full-scale click (which lifts the integrated
    // loudness from −40 to −39.6 LUFS): raised by 25.6 dB to reach
    // −14 LUFS, its true peak would land far above −1 dBTP.
    const auto spiky = writeTone("spiky.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, 8.0, -40.0);
    {
        SF_INFO info{};
        SNDFILE* file = sf_open(spiky.c_str(), SFM_RDWR, &info);
        ASSERT_NE(file, nullptr);
        const float click[2] = {0.9f, 0.9f};
        sf_seek(file, 24000, SEEK_SET);
        sf_writef_float(file, click, 1);
        sf_close(file);
    }
    auto result = run("analyze '" + loud.string() + "'");
    ASSERT_EQ(result.exitCode, 0) << result.out;
    EXPECT_NE(result.out.find("Integrated             -3.0 LUFS"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Spotify                -11.0 dB to -14 LUFS"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("EBU R128"), std::string::npos);
    EXPECT_EQ(result.out.find("OVER"), std::string::npos) << result.out;

    result = run("analyze '" + spiky.string() + "'");
    ASSERT_EQ(result.exitCode, 0) << result.out;
    EXPECT_NE(result.out.find("Integrated             -39.6 LUFS"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("+25.6 dB to -14 LUFS"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("OVER -1 dBTP"), std::string::npos) << result.out;
}

TEST_F(ZorvaMeterCli, BadFilesGiveOneClearLineAndTheOthersAreStillMeasured) {
    const auto good = writeTone("good.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 4.0);
    const auto slow = writeTone("slow.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 4000, 2, 1.0);
    const fs::path garbage = dir / "garbage.wav";
    std::ofstream(garbage) << std::string(10000, 'x');
    // Truncated: the header promises more than the file holds.
    const auto full = writeTone("full.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 4.0);
    fs::resize_file(full, fs::file_size(full) / 2);

    const auto result = run("analyze '" + (dir / "missing.wav").string() + "' '" + garbage.string() + "' '" +
                            slow.string() + "' '" + full.string() + "' '" + good.string() + "'");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.out.find("zorva-meter: " + (dir / "missing.wav").string() + ": "), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("zorva-meter: " + garbage.string() + ": "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("unsupported sample rate 4000 Hz"), std::string::npos) << result.out;
    // The truncated file is measured for what it holds; the good one fully.
    EXPECT_NE(result.out.find(full.string() + "\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(good.string() + "\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Duration               0:02.000"), std::string::npos) << result.out;
}

TEST_F(ZorvaMeterCli, BadUsageExitsWithTwo) {
    for (const char* arguments : {"", "analyze", "analyze --jobs 0 x.wav", "analyze --jobs x.wav", "frobnicate",
                                  "analyze --bogus x.wav", "demo extra"}) {
        const auto result = run(arguments);
        EXPECT_EQ(result.exitCode, 2) << arguments;
        EXPECT_NE(result.out.find("usage:"), std::string::npos) << arguments;
    }
}

TEST_F(ZorvaMeterCli, DemoReportsItsGeneratedProgramme) {
    const fs::path picture = dir / "demo.png";
    const auto result = run("demo --json --png '" + picture.string() + "'");
    ASSERT_EQ(result.exitCode, 0) << result.out;
    const Json report = parseJson(result.out);
    EXPECT_EQ(report["picture"], picture.string());
    std::ifstream png(picture, std::ios::binary);
    char magic[8] = {};
    png.read(magic, 8);
    EXPECT_EQ(std::string(magic + 1, 3), "PNG");
    EXPECT_NEAR(report["durationSeconds"].get<double>(), 60.0, 1e-9);
    EXPECT_GT(report["loudnessRangeLU"].get<double>(), 5.0);
    // The closing section's samples stay below 0 dBFS while its crests lie between them.
    EXPECT_GT(report["truePeakMaxDBTP"].get<double>(), report["samplePeakMaxDBFS"].get<double>() + 0.5);
}

TEST_F(ZorvaMeterCli, DrawsTheHistoryOfOneFile) {
    const auto tone = writeTone("tone.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 40.0);
    const fs::path picture = dir / "tone.png";
    auto result = run("analyze --png '" + picture.string() + "' '" + tone.string() + "'");
    ASSERT_EQ(result.exitCode, 0) << result.out;
    EXPECT_GT(fs::file_size(picture), 1000u);
    // A picture is of one file.
    result = run("analyze --png '" + picture.string() + "' '" + tone.string() + "' '" + tone.string() + "'");
    EXPECT_EQ(result.exitCode, 2);
    // An unwritable picture is an error, the report still comes.
    result = run("analyze --png /nonexistent/dir/x.png '" + tone.string() + "'");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.out.find("cannot write /nonexistent/dir/x.png"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Integrated"), std::string::npos);
}

// Hostile files: a valid file with bytes overwritten at random places, the
// header included. Each run must end with a report or a clean error.
TEST_F(ZorvaMeterCli, SurvivesCorruptedFiles) {
    const auto original = writeTone("seed.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 44100, 2, 0.5);
    std::ifstream in(original, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::uint32_t state = 12345;
    auto random = [&] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    std::string arguments = "analyze --jobs 2";
    for (int variant = 0; variant < 60; ++variant) {
        std::string mutated = bytes;
        const int edits = 1 + int(random() % 8);
        for (int e = 0; e < edits; ++e) {
            // Half of the edits land in the first 64 bytes, where the header is.
            const std::size_t at = (random() % 2) ? random() % 64 : random() % mutated.size();
            mutated[at] = char(random() & 0xFF);
        }
        if (variant % 7 == 0) mutated.resize(random() % mutated.size());
        const fs::path path = dir / ("mutant-" + std::to_string(variant) + ".wav");
        std::ofstream(path, std::ios::binary) << mutated;
        arguments += " '" + path.string() + "'";
    }
    const auto result = run(arguments);
    EXPECT_TRUE(result.exitCode == 0 || result.exitCode == 1) << result.out;
    EXPECT_EQ(result.out.find("Segmentation"), std::string::npos);
}

// A damaged W64 header (a RIFF GUID, a size, a "data" tag and nothing a
// parser can use), found by fuzzing: told no length, as a stream or in the
// first look at a file, libsndfile's W64 reader read on at the end for ever.
// From a file and from a pipe it is an error of that file, at once.
TEST_F(ZorvaMeterCli, AHeaderWhoseParserReadsOnAtTheEndIsAnError) {
    const std::string bytes(
        "\x72\x69\x66\x66\x2e\x91\xcf\x11\xa5\x23\xd6\x28\x02\x02\x02\x02\x02\x02\x02\x02\x02\x02\x02\x02\x02\x02"
        "\x02\x02\x02\x02\x02\x02\x00\x00\x64\x61\x74\x61\xf3\xac\xd3\x11\x8e\xdb\x8a\x00\x00\xa0\x03\x11\xd9\x3f"
        "\x00\x00\x00\xa0\x43\x3e\xfc\x00\x00\x80\xc2\x29\xdf\x00\x40\x00\x00\x3f\x00\x88\x01\x00\x00\x00\x00\x00"
        "\x00\x00\x1c\x3f\x00\x00\x00\x00\x00\xc0\x3e\xdc\xaf\x3f",
        92);
    const fs::path path = dir / "damaged.w64";
    std::ofstream(path, std::ios::binary) << bytes;
    const auto file = runApart("analyze '" + path.string() + "'");
    EXPECT_EQ(file.exitCode, 1);
    EXPECT_NE(file.err.find("damaged.w64: Error in W64 file"), std::string::npos) << file.err;
    const auto piped = runApart("analyze -", "cat '" + path.string() + "' | ");
    EXPECT_EQ(piped.exitCode, 1);
    EXPECT_NE(piped.err.find("-: Error in W64 file"), std::string::npos) << piped.err;
}

// A PNG's size and one pixel's colour, through Cairo.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;  // ARGB32

    static Picture load(const fs::path& path) {
        Picture picture;
        cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
        if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
            cairo_surface_flush(surface);
            picture.width = cairo_image_surface_get_width(surface);
            picture.height = cairo_image_surface_get_height(surface);
            const int stride = cairo_image_surface_get_stride(surface);
            const unsigned char* data = cairo_image_surface_get_data(surface);
            for (int y = 0; y < picture.height; ++y)
                for (int x = 0; x < picture.width; ++x)
                    picture.pixels.push_back(reinterpret_cast<const std::uint32_t*>(data + y * stride)[x]);
        }
        cairo_surface_destroy(surface);
        return picture;
    }
    int red(double x, double y) const { return int(at(x, y) >> 16 & 0xFF); }
    int blue(double x, double y) const { return int(at(x, y) & 0xFF); }
    std::uint32_t at(double x, double y) const { return pixels[std::size_t(int(y)) * width + std::size_t(int(x))]; }
};

// The session, fed in host-sized blocks, ends up where a direct measurement
// of the whole file does, whatever the container, rate and channel count.
TEST_F(ZorvaMeterCli, SnapshotPlaysTheWholeFileThroughASession) {
    struct Case {
        const char* name;
        int format;
        int rate;
        int channels;
        double seconds;
    };
    const Case cases[] = {
        {"mono.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 1, 6.0},
        {"stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, 12.0},
        {"surround.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 96000, 6, 5.0},
        {"low.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 8000, 2, 11.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = writeTone(c.name, c.format, c.rate, c.channels, c.seconds, -14.0);
        const fs::path picture = dir / (std::string(c.name) + ".png");
        const auto shot = run("snapshot --json --png '" + picture.string() + "' '" + file.string() + "'");
        ASSERT_EQ(shot.exitCode, 0) << shot.out;
        const auto measured = run("analyze --json '" + file.string() + "'");
        ASSERT_EQ(measured.exitCode, 0) << measured.out;
        const Json session = parseJson(shot.out);
        const Json direct = parseJson(measured.out)["files"][0];

        EXPECT_EQ(session["format"]["frames"].get<std::int64_t>(), std::int64_t(c.seconds * c.rate));
        EXPECT_EQ(session["hops"].get<std::int64_t>(), std::int64_t(c.seconds * 10));
        // The peaks are maxima over every hop: the same to the last bit.
        EXPECT_EQ(session["truePeakMaxDBTP"].get<double>(), direct["truePeakMaxDBTP"].get<double>());
        EXPECT_EQ(session["samplePeakMaxDBFS"].get<double>(), direct["samplePeakMaxDBFS"].get<double>());
        // Gated figures refresh once per second of audio; the tone is steady.
        // The session measures the first two channels, the file's report
        // all of 5.1 with their weights.
        const double surround = c.channels == 6 ? 10.0 * std::log10((3.0 + 2.0 * 1.41) / 2.0) : 0.0;
        EXPECT_NEAR(session["integratedLUFS"].get<double>(), direct["integratedLUFS"].get<double>() - surround, 0.01);
        // The loudness card's figures: its maxima over the same whole
        // windows, the LRA's ends, the time it measured.
        for (const char* key : {"momentaryMaxLUFS", "shortTermMaxLUFS", "loudnessRangeLowLUFS", "loudnessRangeHighLUFS"})
            EXPECT_NEAR(session[key].get<double>(), direct[key].get<double>() - surround, 0.01) << key;
        EXPECT_NEAR(session["momentaryLUFS"].get<double>(), session["momentaryMaxLUFS"].get<double>(), 0.01);
        EXPECT_NEAR(session["measuredSeconds"].get<double>(), c.seconds, 1e-9);
        EXPECT_EQ(session["levels"]["correlation"].is_null(), c.channels == 1);

        const Picture png = Picture::load(picture);
        EXPECT_EQ(png.width, 1000);
        EXPECT_EQ(png.height, 720);
    }
}

// What the level bars show is the end of the file, not its loudest part:
// the session's clock follows the audio, so the 30 Hz publish tick sees the
// last 0.3 s at the pace of real playback (one that took whole seconds of
// audio at a time would still show the loud part), and the 0.8 s RMS
// smoothing has moved as far as it would have.
TEST_F(ZorvaMeterCli, SnapshotLevelsAreThoseOfTheEndOfPlayback) {
    constexpr int rate = 48000;
    const std::size_t loudFrames = 206 * rate / 10;
    const auto file = writeSignal("fade.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate, 2, loudFrames + 3 * rate / 10,
                                  [&](std::size_t i, int channel) {
                                      // 20.6 s at -6 dBFS in phase, then 0.3 s at -40 dBFS in opposite phase.
                                      const bool loud = i < loudFrames;
                                      const double amplitude = std::pow(10.0, (loud ? -6.0 : -40.0) / 20.0);
                                      const double sign = (!loud && channel == 1) ? -1.0 : 1.0;
                                      return float(sign * amplitude *
                                                   std::sin(2.0 * std::numbers::pi * 997.0 * double(i) / rate));
                                  });
    const fs::path picture = dir / "fade.png";
    const auto shot = run("snapshot --json --png '" + picture.string() + "' '" + file.string() + "'");
    ASSERT_EQ(shot.exitCode, 0) << shot.out;
    const Json report = parseJson(shot.out);
    const Json& levels = report["levels"];
    EXPECT_NEAR(levels["peakDBL"].get<double>(), -40.0, 0.1);
    EXPECT_NEAR(levels["peakDBR"].get<double>(), -40.0, 0.1);
    // Mean squares 0.1256 and 0.00005, 0.3 s into a 0.8 s fall: 10·log10(0.0863).
    EXPECT_NEAR(levels["rmsDBL"].get<double>(), -10.64, 0.1);
    EXPECT_LT(levels["correlation"].get<double>(), -0.99);
    // The maxima remember the loud part.
    EXPECT_NEAR(report["samplePeakMaxDBFS"].get<double>(), -6.0, 0.01);
}

// The editor view is drawn at the size asked for, its page scaled to fit:
// the Reset button's orange sits at the top right of the design canvas.
TEST_F(ZorvaMeterCli, SnapshotDrawsTheEditorAtTheSizeAskedFor) {
    const auto tone = writeTone("tone.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 2.0);
    struct Case {
        const char* size;
        int width;
        int height;
        double scale;
    };
    for (const Case& c : {Case{"", 1000, 720, 1.0}, Case{"500x360", 500, 360, 0.5},
                          Case{"2000x1440", 2000, 1440, 2.0}, Case{"1600x720", 1600, 720, 1.0}}) {
        SCOPED_TRACE(c.size);
        const fs::path picture = dir / "editor.png";
        const std::string size = *c.size ? std::string("--size ") + c.size + " " : std::string();
        const auto result = run("snapshot " + size + "--png '" + picture.string() + "' '" + tone.string() + "'");
        ASSERT_EQ(result.exitCode, 0) << result.out;
        EXPECT_NE(result.out.find("(" + std::to_string(c.width) + " x " + std::to_string(c.height) + " px)"),
                  std::string::npos)
            << result.out;
        const Picture png = Picture::load(picture);
        ASSERT_EQ(png.width, c.width);
        ASSERT_EQ(png.height, c.height);
        // The Reset button's tint against the dark page beside it.
        EXPECT_GT(png.red(975 * c.scale, 19 * c.scale), png.blue(975 * c.scale, 19 * c.scale) + 20);
        EXPECT_LT(png.red(600 * c.scale, 19 * c.scale), 40);
    }
}

TEST_F(ZorvaMeterCli, SnapshotErrors) {
    const auto tone = writeTone("tone.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 1.0);
    const std::string file = "'" + tone.string() + "'";
    const std::string png = " --png '" + (dir / "x.png").string() + "' ";
    for (const std::string& arguments : std::vector<std::string>{
             "snapshot " + file, "snapshot" + png, "snapshot" + png + file + " " + file,
          "snapshot --size 0x720" + png + file, "snapshot --size 1000" + png + file,
          "snapshot --size 1000x" + png + file, "snapshot --size x720" + png + file,
          "snapshot --size 9000x720" + png + file, "snapshot --size -5x720" + png + file,
          "snapshot --size 10.5x720" + png + file, "analyze --size 500x360 " + file, "demo --size 500x360"}) {
        const auto result = run(arguments);
        EXPECT_EQ(result.exitCode, 2) << arguments << "\n" << result.out;
        EXPECT_NE(result.out.find("usage:"), std::string::npos) << arguments;
    }

    const fs::path missing = dir / "missing.wav";
    auto result = run("snapshot" + png + "'" + missing.string() + "'");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out.rfind("zorva-meter: " + missing.string() + ": ", 0), 0u) << result.out;
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;

    result = run("snapshot --png /nonexistent/dir/x.png " + file);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.out.find("cannot write /nonexistent/dir/x.png"), std::string::npos) << result.out;

    // A truncated file plays for what it holds.
    const auto cut = writeTone("cut.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 4.0);
    fs::resize_file(cut, fs::file_size(cut) / 2);
    result = run("snapshot" + png + "'" + cut.string() + "'");
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_NE(result.out.find("Played                 0:02.000"), std::string::npos) << result.out;
}

// File names are bytes: one that is not UTF-8 still gives a whole JSON
// document from every command, its path written with replacement characters.
TEST_F(ZorvaMeterCli, JsonReportsSurviveFileNamesThatAreNotUtf8) {
    const std::string name = "latin1-\xE9t\xE9.wav";
    const auto tone = writeTone(name, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 1.0);
    const std::string quoted = "'" + tone.string() + "'";
    const std::string replaced = "latin1-\xEF\xBF\xBDt\xEF\xBF\xBD.wav";

    auto result = run("analyze --json " + quoted);
    ASSERT_EQ(result.exitCode, 0) << result.out;
    Json report = parseJson(result.out);
    ASSERT_EQ(report["files"].size(), 1u) << result.out;
    EXPECT_NE(report["files"][0]["path"].get<std::string>().find(replaced), std::string::npos);
    EXPECT_TRUE(report["files"][0]["integratedLUFS"].is_number());

    result = run("snapshot --json --png '" + (dir / "x.png").string() + "' " + quoted);
    ASSERT_EQ(result.exitCode, 0) << result.out;
    report = parseJson(result.out);
    EXPECT_NE(report["path"].get<std::string>().find(replaced), std::string::npos);

    const fs::path picture = dir / ("demo-" + name + ".png");
    result = run("demo --json --png '" + picture.string() + "'");
    ASSERT_EQ(result.exitCode, 0) << result.out;
    report = parseJson(result.out);
    EXPECT_NE(report["picture"].get<std::string>().find(replaced), std::string::npos);
    EXPECT_TRUE(fs::exists(picture));
}

// ---------------------------------------------------------------------------
// Inputs that are not plain files, and files that are not what they say.

// Every format reads from a pipe as from the file itself: through "-" and
// through /dev/stdin, each opened once.
TEST_F(ZorvaMeterCli, ReadsEveryFormatFromAPipe) {
    struct Case {
        const char* name;
        int format;
        bool lengthKnown;  // the header says how long the stream is
    };
    const Case cases[] = {
        {"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, true},     {"b.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, true},
        {"c.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, true},   {"d.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, true},
        {"e.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, false},    {"f.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, false},
        {"g.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, true},     {"h.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, true},
        {"i.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, false},    {"j.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, true},
        {"k.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = writeTone(c.name, c.format, 48000, 2, 4.0, -20.0);
        const auto direct = run("analyze --json '" + file.string() + "'");
        ASSERT_EQ(direct.exitCode, 0) << direct.out;
        const Json expected = parseJson(direct.out)["files"][0];
        for (const char* input : {"-", "/dev/stdin"}) {
            SCOPED_TRACE(input);
            const auto piped = runApart(std::string("analyze --json ") + input, "cat '" + file.string() + "' | ");
            ASSERT_EQ(piped.exitCode, 0) << piped.err;
            EXPECT_EQ(piped.err, "");
            const Json report = parseJson(piped.out)["files"][0];
            EXPECT_EQ(report["path"], input);
            EXPECT_EQ(report["format"]["frames"], expected["format"]["frames"]);
            EXPECT_EQ(report["integratedLUFS"], expected["integratedLUFS"]);
            EXPECT_EQ(report["truePeakMaxDBTP"], expected["truePeakMaxDBTP"]);
            EXPECT_FALSE(report["truncated"].get<bool>());
            EXPECT_EQ(report["promisedFrames"].is_null(), !c.lengthKnown) << report["promisedFrames"];
        }
    }
    // A stream longer than what is kept for looking back (16 MB): 40 MB of
    // WAV with a chunk after its audio. The file on disk is read ahead a
    // window at a time, the stream as it comes: every figure is the same.
    {
        const auto file = writeTone("long.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, 105.0, -20.0);
        {
            std::ofstream(file, std::ios::binary | std::ios::app).write("LIST\4\0\0\0INFO", 12);
        }
        Json expected = parseJson(run("analyze --json '" + file.string() + "'").out)["files"][0];
        const auto piped = runApart("analyze --json -", "cat '" + file.string() + "' | ");
        ASSERT_EQ(piped.exitCode, 0) << piped.err;
        Json report = parseJson(piped.out)["files"][0];
        EXPECT_EQ(report["format"]["frames"], 105 * 48000);
        expected.erase("path");
        report.erase("path");
        EXPECT_EQ(report, expected);
    }

    // Standard input is read once: naming it twice is a wrong command line.
    const auto twice = run("analyze - - < /dev/null");
    EXPECT_EQ(twice.exitCode, 2);
}

TEST_F(ZorvaMeterCli, ADirectoryIsNamedAsOne) {
    const auto good = writeTone("good.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 1.0);
    const fs::path folder = dir / "folder.wav";
    fs::create_directories(folder);
    const auto result = runApart("analyze '" + folder.string() + "' '" + good.string() + "'");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "zorva-meter: " + folder.string() + ": is a directory\n");
    EXPECT_EQ(result.out.rfind(good.string() + "\n", 0), 0u) << result.out;  // the other file is measured

    const auto shot = runApart("snapshot --png '" + (dir / "x.png").string() + "' '" + folder.string() + "'");
    EXPECT_EQ(shot.exitCode, 1);
    EXPECT_EQ(shot.err, "zorva-meter: " + folder.string() + ": is a directory\n");
    EXPECT_EQ(shot.out, "");
}

// A file that ends before the length its header gives is measured for what
// it holds and said to be truncated: a warning on standard error, a mark in
// the report, and exit status 0 since it was measured. A stream whose header
// leaves the length as a placeholder is not truncated.
TEST_F(ZorvaMeterCli, TruncatedFilesAreMeasuredAndReportedAsSuch) {
    struct Case {
        const char* name;
        int format;
    };
    const Case cases[] = {{"cut.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
                          {"cut.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24},
                          {"cut.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
                          {"cut.au", SF_FORMAT_AU | SF_FORMAT_FLOAT},
                          {"cut.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = writeTone(c.name, c.format, 48000, 2, 4.0, -20.0);
        fs::resize_file(file, fs::file_size(file) / 2);
        for (const bool piped : {false, true}) {
            SCOPED_TRACE(piped ? "piped" : "named");
            const std::string input = piped ? "-" : "'" + file.string() + "'";
            const std::string before = piped ? "cat '" + file.string() + "' | " : "";
            const std::string shown = piped ? "-" : file.string();

            auto result = runApart("analyze --json " + input, before);
            ASSERT_EQ(result.exitCode, 0) << result.err;
            const Json report = parseJson(result.out)["files"][0];
            EXPECT_TRUE(report["truncated"].get<bool>());
            EXPECT_EQ(report["promisedFrames"], 192000);
            const auto held = report["format"]["frames"].get<std::int64_t>();
            EXPECT_GT(held, 80000);
            EXPECT_LT(held, 100000);
            EXPECT_NEAR(report["integratedLUFS"].get<double>(), -20.0, 0.1);
            EXPECT_EQ(result.err.rfind("zorva-meter: " + shown + ": truncated: the header promises 0:04.000 "
                                       "(192000 frames), the file holds ", 0),
                      0u)
                << result.err;
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;

            result = runApart("analyze " + input, before);
            ASSERT_EQ(result.exitCode, 0) << result.err;
            EXPECT_NE(result.out.find("  TRUNCATED, the header promises 0:04.000\n"), std::string::npos) << result.out;
        }
    }

    // A WAV written to a pipe by a program that did not know its length:
    // its sizes are placeholders, and it is whole.
    const auto streamed = writeTone("streamed.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 2.0, -20.0);
    {
        std::fstream f(streamed, std::ios::in | std::ios::out | std::ios::binary);
        const char placeholder[4] = {'\xFF', '\xFF', '\xFF', '\xFF'};
        f.seekp(4);
        f.write(placeholder, 4);  // RIFF size
        f.seekp(40);
        f.write(placeholder, 4);  // data size
    }
    for (const std::string& before : {std::string(), "cat '" + streamed.string() + "' | "}) {
        const auto result = runApart("analyze --json " + (before.empty() ? "'" + streamed.string() + "'" : "-"), before);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
        const Json report = parseJson(result.out)["files"][0];
        EXPECT_FALSE(report["truncated"].get<bool>());
        EXPECT_EQ(report["format"]["frames"], 96000);
    }
}

// File names are bytes: one holding a line break, a tab or a terminal escape
// sequence is written with C escapes, so it can neither break a report nor
// drive the terminal. JSON keeps the name as it is, escaped by JSON's rules.
TEST_F(ZorvaMeterCli, ControlCharactersInFileNamesAreEscapedInText) {
    const std::string name = "a\tb\nc\x1b[31md\x7f\\e\xc2\x9b" "f\xe9.wav";
    const std::string escaped = "a\\tb\\nc\\x1b[31md\\x7f\\\\e\\xc2\\x9bf\\xe9.wav";
    const auto tone = writeTone(name, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 1.0);
    const std::string quoted = "'" + tone.string() + "'";

    auto result = runApart("analyze " + quoted);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out.rfind((dir / escaped).string() + "\n  Format", 0), 0u) << result.out;
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(result.out.find('\t'), std::string::npos);

    // Errors name it the same way on standard error.
    const fs::path missing = dir / ("gone\n" + name);
    result = runApart("analyze '" + missing.string() + "'");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err,
              "zorva-meter: " + (dir / ("gone\\n" + escaped)).string() + ": No such file or directory\n");
    EXPECT_EQ(result.out, "");

    // The snapshot report names the file and the picture.
    const fs::path picture = dir / ("shot\t" + name + ".png");
    result = runApart("snapshot --png '" + picture.string() + "' " + quoted);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out.rfind((dir / escaped).string() + "\n", 0), 0u) << result.out;
    EXPECT_NE(result.out.find((dir / ("shot\\t" + escaped + ".png")).string()), std::string::npos) << result.out;
    EXPECT_TRUE(fs::exists(picture));

    result = runApart("analyze --json " + quoted);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const Json report = parseJson(result.out);
    EXPECT_NE(report["files"][0]["path"].get<std::string>().find("a\tb\nc\x1b[31md"), std::string::npos);
}

// Reports alone go to standard output; every warning and error goes to
// standard error.
TEST_F(ZorvaMeterCli, StandardOutputHoldsOnlyReports) {
    const auto good = writeTone("good.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 2.0);
    const auto cut = writeTone("cut.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 2.0);
    fs::resize_file(cut, fs::file_size(cut) / 2);
    const std::string files =
        "'" + good.string() + "' '" + (dir / "missing.wav").string() + "' '" + cut.string() + "' '" + dir.string() + "'";
    for (const std::string json : {"", "--json "}) {
        SCOPED_TRACE(json);
        const auto result = runApart("analyze " + json + files);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out.find("zorva-meter:"), std::string::npos) << result.out;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 3) << result.err;
        EXPECT_NE(result.err.find("missing.wav: No such file or directory"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("cut.wav: truncated"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(": is a directory"), std::string::npos) << result.err;
        if (!json.empty()) {
            EXPECT_EQ(parseJson(result.out)["files"].size(), 4u);
        }
    }
}

// A faulty sample in a file (not a number, infinite, or far beyond any level)
// costs the report nothing but its own moment: the loudness and levels are
// exactly those of the file with the faulty samples set to 0, and read as the
// clean file does (where one used to read −20 LUFS for a −10 LUFS tone and
// advise +6 dB). The true peak is the clean file's too: the faults are a hole
// in the signal, not samples of 0 whose edges would lift the interpolated
// peak, as they do in the zeroed file.
TEST_F(ZorvaMeterCli, FaultySamplesInAFileDoNotSpoilItsReport) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<float> fault;  // from 2 s on, both channels
    };
    const Case cases[] = {{"nan", {nan}},     {"inf", {inf}},
                          {"-inf", {-inf}},   {"1e30", {1e30f}},
                          {"-1e30", {-1e30f}}, {"burst", {nan, inf, -inf, 1e30f, -1e30f, nan, 3e38f, inf}}};
    constexpr int rate = 48000;
    constexpr std::size_t faultAt = 2 * rate;
    const double amplitude = std::pow(10.0, -10.0 / 20.0);
    auto tone = [&](std::size_t i) { return float(amplitude * std::sin(2.0 * std::numbers::pi * 997.0 * double(i) / rate)); };
    auto write = [&](const std::string& name, const std::vector<float>& replacement) {
        return writeSignal(name, SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate, 2, 10 * rate, [&](std::size_t i, int) {
            return i >= faultAt && i < faultAt + replacement.size() ? replacement[i - faultAt] : tone(i);
        });
    };
    std::string arguments = "analyze --json '" + write("clean.wav", {}).string() + "'";
    for (const auto& c : cases) {
        arguments += " '" + write(std::string(c.name) + ".wav", c.fault).string() + "'";
        arguments += " '" + write(std::string(c.name) + "-zeroed.wav", std::vector<float>(c.fault.size(), 0.0f)).string() + "'";
    }
    const auto result = run(arguments);
    ASSERT_EQ(result.exitCode, 0) << result.out;
    const Json files = parseJson(result.out)["files"];
    ASSERT_EQ(files.size(), 2 * std::size(cases) + 1);
    const Json& clean = files[0];
    EXPECT_NEAR(clean["integratedLUFS"].get<double>(), -10.0, 0.1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        Json faulty = files[2 * i + 1];
        Json zeroed = files[2 * i + 2];
        EXPECT_NEAR(faulty["truePeakMaxDBTP"].get<double>(), clean["truePeakMaxDBTP"].get<double>(), 0.005);
        EXPECT_LE(faulty["truePeakMaxDBTP"].get<double>(), zeroed["truePeakMaxDBTP"].get<double>());
        for (Json* report : {&faulty, &zeroed}) {
            report->erase("path");
            report->erase("truePeakMaxDBTP");
            for (auto& target : (*report)["targets"]) target.erase("truePeakAfterDBTP");
        }
        EXPECT_EQ(faulty, zeroed);
        for (const char* key : {"integratedLUFS", "momentaryMaxLUFS", "shortTermMaxLUFS", "loudnessRangeLU"})
            EXPECT_NEAR(faulty[key].get<double>(), clean[key].get<double>(), 0.01) << key;
        EXPECT_NEAR(faulty["targets"][0]["gainDB"].get<double>(), clean["targets"][0]["gainDB"].get<double>(), 0.01);
        EXPECT_NEAR(faulty["samplePeakMaxDBFS"].get<double>(), clean["samplePeakMaxDBFS"].get<double>(), 0.01);
    }

    // Played through a plug-in session, the burst leaves the live readings
    // as its zeroed twin does.
    Json shots[2];
    for (int k = 0; k < 2; ++k) {
        const fs::path file = dir / (k == 0 ? "burst.wav" : "burst-zeroed.wav");
        const auto shot = run("snapshot --json --png '" + (dir / "shot.png").string() + "' '" + file.string() + "'");
        ASSERT_EQ(shot.exitCode, 0) << shot.out;
        shots[k] = parseJson(shot.out);
    }
    for (const char* key : {"integratedLUFS", "loudnessRangeLU", "samplePeakMaxDBFS", "hops"})
        EXPECT_EQ(shots[0][key], shots[1][key]) << key;
    EXPECT_EQ(shots[0]["levels"], shots[1]["levels"]);
    EXPECT_NEAR(shots[0]["integratedLUFS"].get<double>(), clean["integratedLUFS"].get<double>(), 0.05);
    EXPECT_NEAR(shots[0]["truePeakMaxDBTP"].get<double>(), clean["truePeakMaxDBTP"].get<double>(), 0.005);
}

// Progress goes to standard error, and only when that is a terminal; for a
// stream of unknown length it shows how much audio has been read. The test
// holds the stream open until the progress line has appeared on a pseudo
// terminal, so nothing here depends on timing.
TEST_F(ZorvaMeterCli, ProgressOfAStreamOfUnknownLengthCountsTheAudioRead) {
    // A WAV whose sizes are placeholders, as a program streaming it writes.
    const auto file = writeTone("stream.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 90.0, -20.0);
    std::string bytes = readAll(file);
    bytes.replace(4, 4, "\xFF\xFF\xFF\xFF");
    bytes.replace(40, 4, "\xFF\xFF\xFF\xFF");

    int master = -1, terminal = -1;
    ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    int input[2], output[2];
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_EQ(::pipe(output), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(input[0], STDIN_FILENO);
        ::dup2(output[1], STDOUT_FILENO);
        ::dup2(terminal, STDERR_FILENO);
        for (int fd : {input[0], input[1], output[0], output[1], terminal, master}) ::close(fd);
        ::execl(ZORVA_METER_BIN, ZORVA_METER_BIN, "analyze", "-", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    ::close(terminal);

    // Reads what the meter shows on the terminal and writes to standard
    // output, until `done` holds or 60 s have passed.
    std::string shown, out;
    auto pump = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            pollfd fds[2] = {{master, POLLIN, 0}, {output[0], POLLIN, 0}};
            if (::poll(fds, 2, 100) <= 0) continue;
            char buffer[4096];
            if (fds[0].revents & (POLLIN | POLLHUP)) {
                const ssize_t n = ::read(master, buffer, sizeof buffer);
                if (n > 0) shown.append(buffer, std::size_t(n));
            }
            if (fds[1].revents & (POLLIN | POLLHUP)) {
                const ssize_t n = ::read(output[0], buffer, sizeof buffer);
                if (n > 0) out.append(buffer, std::size_t(n));
                if (n == 0) return;
            }
        }
    };
    auto write = [&](std::string_view part) {
        while (!part.empty()) {
            const ssize_t n = ::write(input[1], part.data(), part.size());
            if (n <= 0) return;
            part.remove_prefix(std::size_t(n));
        }
    };

    // The first 30 s of audio (whole 8192-frame blocks, as the meter reads
    // them), then wait for the progress line.
    const std::size_t first = 44 + std::size_t(176) * 8192 * 4;
    write(std::string_view(bytes).substr(0, first));
    pump([&] { return shown.find("0:30 of audio read") != std::string::npos; });
    EXPECT_NE(shown.find("0:30 of audio read"), std::string::npos) << shown;
    EXPECT_EQ(out, "");
    write(std::string_view(bytes).substr(first));
    ::close(input[1]);
    pump([] { return false; });  // until standard output closes

    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(master);
    ::close(output[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(out.rfind("-\n  Format                 WAV PCM_16, 48000 Hz, 2 channels\n  Duration               1:30.000\n", 0),
              0u)
        << out;
    EXPECT_EQ(out.find("audio read"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Events, time series, album and gate modes, channel layouts.

namespace {

// A 997 Hz sine whose peak follows a list of (start s, end s, dBFS) pieces,
// silence elsewhere; the same in every channel unless `channelDB` gives a
// level per channel.
struct Piece {
    double startSeconds;
    double endSeconds;
    double levelDBFS;
};

std::function<float(std::size_t, int)> pieces(std::vector<Piece> list, int rate, double freqHz = 997.0) {
    return [list = std::move(list), rate, freqHz](std::size_t i, int) {
        const double t = double(i) / rate;
        for (const auto& p : list)
            if (t >= p.startSeconds && t < p.endSeconds)
                return float(std::pow(10.0, p.levelDBFS / 20.0) * std::sin(2.0 * std::numbers::pi * freqHz * double(i) / rate));
        return 0.0f;
    };
}

}  // namespace

// Runs of true peak above the ceiling, from the start of their first hop to
// the end of their last, with their highest level; a run is one run across
// the 8192-frame blocks the file is read in and across hops.
TEST_F(ZorvaMeterCli, TruePeakOversAreRunsOfHopsAboveTheCeiling) {
    constexpr int rate = 48000;
    struct Over {
        double start, end, highest;
    };
    struct Case {
        const char* name;
        std::vector<Piece> loud;  // over a −20 dBFS tone
        std::string ceiling;      // empty: the default −1 dBTP
        std::vector<Over> overs;
        double seconds = 5.0;     // the file's length
    };
    const Case cases[] = {
        {"none", {}, "", {}},
        {"one run", {{1.02, 1.25, -0.5}}, "", {{1.0, 1.3, -0.5}}},
        {"two runs", {{1.02, 1.25, -0.5}, {3.52, 3.75, -0.2}}, "", {{1.0, 1.3, -0.5}, {3.5, 3.8, -0.2}}},
        // 2.048 s is where the reader's sixth 8192-frame block ends.
        {"across a block boundary", {{1.95, 2.25, -0.8}}, "", {{1.9, 2.3, -0.8}}},
        {"below a higher ceiling", {{1.02, 1.25, -0.5}}, "0", {}},
        {"above a lower ceiling", {{1.02, 1.25, -2.5}}, "-3", {{1.0, 1.3, -2.5}}},
        // The last 50 ms make no hop, but their peaks are the file's: a run
        // there ends where the file ends.
        {"in the samples after the last hop", {{5.01, 5.04, -0.3}}, "", {{5.0, 5.05, -0.3}}, 5.05},
        {"on into the samples after the last hop", {{4.92, 5.05, -0.6}}, "", {{4.9, 5.05, -0.6}}, 5.05},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 1 kHz: every edge of a burst falls on a zero crossing, so the step
        // in level adds no overshoot of its own between the samples.
        auto loud = pieces(c.loud, rate, 1000.0);
        auto base = pieces({{0.0, c.seconds, -20.0}}, rate, 1000.0);
        const auto frames = std::size_t(std::llround(c.seconds * rate));
        const auto file = writeSignal("overs.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate, 2, frames,
                                      [&](std::size_t i, int ch) {
                                          const float l = loud(i, ch);
                                          return l != 0.0f ? l : base(i, ch);
                                      });
        const std::string ceiling = c.ceiling.empty() ? "" : "--ceiling " + c.ceiling + " ";
        const auto result = runApart("analyze --json " + ceiling + "'" + file.string() + "'");
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const Json report = parseJson(result.out)["files"][0];
        EXPECT_EQ(report["truePeakCeilingDBTP"].get<double>(), c.ceiling.empty() ? -1.0 : std::stod(c.ceiling));
        const Json& overs = report["truePeakOvers"];
        ASSERT_EQ(overs.size(), c.overs.size()) << overs;
        for (std::size_t k = 0; k < c.overs.size(); ++k) {
            EXPECT_NEAR(overs[k]["startSeconds"].get<double>(), c.overs[k].start, 1e-9) << k;
            EXPECT_NEAR(overs[k]["endSeconds"].get<double>(), c.overs[k].end, 1e-9) << k;
            EXPECT_NEAR(overs[k]["highestDBTP"].get<double>(), c.overs[k].highest, 0.2) << k;
        }
        // The file's true-peak maximum is its highest over's.
        double highest = -20.0;
        for (const auto& piece : c.loud) highest = std::max(highest, piece.levelDBFS);
        EXPECT_NEAR(report["truePeakMaxDBTP"].get<double>(), highest, 0.2);
        EXPECT_NEAR(report["samplePeakMaxDBFS"].get<double>(), highest, 0.2);
        const auto text = runApart("analyze " + ceiling + "'" + file.string() + "'");
        if (c.overs.empty()) {
            EXPECT_NE(text.out.find("True peak overs        none above"), std::string::npos) << text.out;
        } else {
            EXPECT_NE(text.out.find("True peak overs        " + std::to_string(c.overs.size()) + " above"),
                      std::string::npos)
                << text.out;
        }
    }
}

// The maxima come with the end of the hop whose window read them: a 400 ms
// burst on the hop grid for the momentary maximum, a 3 s block for the
// short-term one; only whole windows count.
TEST_F(ZorvaMeterCli, MaximaComeWithTheirTimes) {
    constexpr int rate = 48000;
    const auto file = writeSignal(
        "maxima.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, rate, 2, 12 * rate,
        pieces({{0.0, 2.0, -40.0}, {2.0, 2.4, -10.0}, {2.4, 6.0, -40.0}, {6.0, 9.0, -15.0}, {9.0, 12.0, -40.0}}, rate));
    const auto result = runApart("analyze --json '" + file.string() + "'");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const Json report = parseJson(result.out)["files"][0];
    EXPECT_NEAR(report["momentaryMaxLUFS"].get<double>(), -10.0, 0.2);
    EXPECT_NEAR(report["momentaryMaxSeconds"].get<double>(), 2.4, 1e-9);
    EXPECT_NEAR(report["shortTermMaxLUFS"].get<double>(), -15.0, 0.2);
    EXPECT_NEAR(report["shortTermMaxSeconds"].get<double>(), 9.0, 1e-9);

    const auto text = runApart("analyze '" + file.string() + "'");
    EXPECT_NE(text.out.find("Momentary max          -10.0 LUFS at 0:02.400"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Short-term max         -15.0 LUFS at 0:09.000"), std::string::npos) << text.out;

    // A loud first 100 ms is no maximum by itself: the maxima are those of
    // the first whole windows, which hold it (the window over the first
    // hops alone would read −10 LUFS at 0:00.100).
    const auto loudStart = writeSignal("loud-start.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, rate, 2, 6 * rate,
                                       pieces({{0.0, 0.1, -10.0}, {0.1, 6.0, -40.0}}, rate));
    const Json start = parseJson(runApart("analyze --json '" + loudStart.string() + "'").out)["files"][0];
    EXPECT_NEAR(start["momentaryMaxLUFS"].get<double>(), -10.0 + 10 * std::log10(0.25 + 0.75e-3), 0.2);
    EXPECT_NEAR(start["momentaryMaxSeconds"].get<double>(), 0.4, 1e-9);
    EXPECT_NEAR(start["shortTermMaxLUFS"].get<double>(), -10.0 + 10 * std::log10((1 + 29e-3) / 30), 0.2);
    EXPECT_NEAR(start["shortTermMaxSeconds"].get<double>(), 3.0, 1e-9);

    // Silence has no maxima and no time for them.
    const auto silent = writeSignal("silent.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate, 2, rate,
                                    [](std::size_t, int) { return 0.0f; });
    const Json quiet = parseJson(runApart("analyze --json '" + silent.string() + "'").out)["files"][0];
    EXPECT_TRUE(quiet["momentaryMaxSeconds"].is_null());
    EXPECT_TRUE(quiet["integratedGateLUFS"].is_null());
    EXPECT_TRUE(quiet["loudnessRangeLowLUFS"].is_null());
}

// The LRA's two percentiles and both gates, on the EBU Tech 3342 cases:
// the low and high ends sit on the quieter and louder plateaus that bound
// the range.
TEST_F(ZorvaMeterCli, LoudnessRangeEndsAndGatesOfTheTech3342Cases) {
    constexpr int rate = 48000;
    struct Case {
        const char* name;
        std::vector<double> levels;  // 20 s each
        double lra, low, high;
    };
    const Case cases[] = {
        {"case 1", {-20, -30}, 10, -30, -20},
        {"case 2", {-20, -15}, 5, -20, -15},
        {"case 3", {-40, -20}, 20, -40, -20},
        {"case 4", {-50, -35, -20, -35, -50}, 15, -35, -20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Piece> list;
        for (std::size_t k = 0; k < c.levels.size(); ++k) list.push_back({20.0 * k, 20.0 * (k + 1), c.levels[k]});
        const auto file = writeSignal("lra.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate, 2,
                                      std::size_t(20 * rate) * c.levels.size(), pieces(list, rate, 1000.0));
        const auto result = runApart("analyze --json '" + file.string() + "'");
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const Json r = parseJson(result.out)["files"][0];
        EXPECT_NEAR(r["loudnessRangeLU"].get<double>(), c.lra, 1.0);
        EXPECT_NEAR(r["loudnessRangeLowLUFS"].get<double>(), c.low, 0.2);
        EXPECT_NEAR(r["loudnessRangeHighLUFS"].get<double>(), c.high, 0.2);
        EXPECT_NEAR(r["loudnessRangeHighLUFS"].get<double>() - r["loudnessRangeLowLUFS"].get<double>(),
                    r["loudnessRangeLU"].get<double>(), 1e-4);
        // The relative gates: 10 LU below the mean of the blocks above −70
        // LUFS, 20 LU below that of the short-term values.
        double energy = 0;
        for (double l : c.levels) energy += std::pow(10.0, l / 10.0) / double(c.levels.size());
        EXPECT_NEAR(r["integratedGateLUFS"].get<double>(), 10.0 * std::log10(energy) - 10.0, 0.2);
        // (The short-term windows across a step read in between.)
        EXPECT_NEAR(r["loudnessRangeGateLUFS"].get<double>(), 10.0 * std::log10(energy) - 20.0, 0.5);
    }
}

// The loudness range of files whose first seconds are quiet or changing,
// and of files too short for one, is that of their full 3 s windows: what
// libebur128's short-term loudness of the same windows gives (every 100 ms,
// as ffmpeg's ebur128 filter takes them). An album of them joins those
// values. Integrated loudness agrees with libebur128's too.
TEST_F(ZorvaMeterCli, LoudnessRangeOfFilesThatStartQuietOrAreShort) {
    const auto programmes = zorva::test::loudnessRangeProgrammes();
    std::string arguments = "analyze --json --album";
    std::vector<zorva::test::ReferenceLoudness> references;
    std::vector<double> albumValues;
    for (std::size_t k = 0; k < programmes.size(); ++k) {
        const auto& p = programmes[k];
        const auto file = writeSignal("p" + std::to_string(k) + ".wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, int(p.sampleRate),
                                      int(p.channels.size()), p.channels[0].size(),
                                      [&](std::size_t i, int c) { return p.channels[std::size_t(c)][i]; });
        arguments += " '" + file.string() + "'";
        references.push_back(zorva::test::referenceLoudness(p));
        albumValues.insert(albumValues.end(), references.back().shortTermLUFS.begin(), references.back().shortTermLUFS.end());
    }
    const auto result = runApart(arguments);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const Json document = parseJson(result.out);
    ASSERT_EQ(document["files"].size(), programmes.size());
    for (std::size_t k = 0; k < programmes.size(); ++k) {
        SCOPED_TRACE(programmes[k].name);
        const Json& r = document["files"][k];
        EXPECT_NEAR(r["loudnessRangeLU"].get<double>(), references[k].loudnessRangeLU, 0.02);
        // (The 44.1 kHz coefficient table weights 1 kHz 0.03 dB below a
        // filter designed for the rate.)
        if (!references[k].shortTermLUFS.empty()) {
            EXPECT_NEAR(r["integratedLUFS"].get<double>(), references[k].integratedLUFS,
                        programmes[k].sampleRate == 44100.0 ? 0.04 : 0.02);
        }
    }
    EXPECT_NEAR(document["album"]["loudnessRangeLU"].get<double>(), zorva::test::rangeOfShortTermValues(albumValues), 0.02);
}

// An album is its files taken as one programme: it reads as the one file
// made by joining them (up to the few gating blocks and short-term windows
// that would straddle the join), its maxima are the largest of its files,
// and its times lie on the joined timeline.
TEST_F(ZorvaMeterCli, AlbumOfTwoFilesReadsAsTheFilesJoined) {
    constexpr int rate = 48000;
    auto first = pieces({{0.0, 4.0, -18.0}, {4.0, 10.0, -26.0}}, rate);
    auto second = pieces({{0.0, 6.0, -30.0}, {6.0, 6.4, -12.0}, {6.4, 12.0, -22.0}}, rate);
    const auto a = writeSignal("a.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate, 2, 10 * rate, first);
    const auto b = writeSignal("b.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate, 2, 12 * rate, second);
    const auto joined = writeSignal("ab.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate, 2, 22 * rate,
                                    [&](std::size_t i, int c) { return i < 10 * rate ? first(i, c) : second(i - 10 * rate, c); });

    const auto albumRun = runApart("analyze --json --album '" + a.string() + "' '" + b.string() + "'");
    ASSERT_EQ(albumRun.exitCode, 0) << albumRun.err;
    const Json document = parseJson(albumRun.out);
    ASSERT_EQ(document["files"].size(), 2u);
    const Json& album = document["album"];
    const Json whole = parseJson(runApart("analyze --json '" + joined.string() + "'").out)["files"][0];

    EXPECT_NEAR(album["durationSeconds"].get<double>(), 22.0, 1e-9);
    EXPECT_NEAR(album["integratedLUFS"].get<double>(), whole["integratedLUFS"].get<double>(), 0.05);
    EXPECT_NEAR(album["integratedGateLUFS"].get<double>(), whole["integratedGateLUFS"].get<double>(), 0.05);
    EXPECT_NEAR(album["loudnessRangeLU"].get<double>(), whole["loudnessRangeLU"].get<double>(), 0.3);
    EXPECT_NEAR(album["loudnessRangeLowLUFS"].get<double>(), whole["loudnessRangeLowLUFS"].get<double>(), 0.3);
    EXPECT_NEAR(album["loudnessRangeHighLUFS"].get<double>(), whole["loudnessRangeHighLUFS"].get<double>(), 0.3);
    for (const char* key : {"truePeakMaxDBTP", "samplePeakMaxDBFS", "momentaryMaxLUFS", "momentaryMaxSeconds"})
        EXPECT_NEAR(album[key].get<double>(), whole[key].get<double>(), 1e-3) << key;
    EXPECT_NEAR(album["momentaryMaxSeconds"].get<double>(), 16.4, 1e-9);  // the second file's burst
    EXPECT_TRUE(album["dynamicRange"].is_null());

    // The album alone is nothing but its files: the first file's figures
    // when it is the only one.
    const Json single = parseJson(runApart("analyze --json --album '" + a.string() + "'").out);
    for (const char* key : {"integratedLUFS", "loudnessRangeLU", "loudnessRangeLowLUFS", "integratedGateLUFS",
                            "truePeakMaxDBTP", "shortTermMaxSeconds"})
        EXPECT_EQ(single["album"][key], single["files"][0][key]) << key;

    const auto text = runApart("analyze --album '" + a.string() + "' '" + b.string() + "'");
    EXPECT_NE(text.out.find("\nalbum of 2 files\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Duration               0:22.000"), std::string::npos) << text.out;
}

// Dual mono counts a mono file's channel twice: +3.01 LU on every loudness
// figure, levels unchanged; other files are not affected.
TEST_F(ZorvaMeterCli, DualMonoCountsTheChannelTwice) {
    const auto mono = writeTone("mono.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1, 6.0, -20.0);
    const auto stereo = writeTone("stereo.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, 6.0, -20.0);
    const Json plain = parseJson(runApart("analyze --json '" + mono.string() + "' '" + stereo.string() + "'").out)["files"];
    const Json dual =
        parseJson(runApart("analyze --json --dual-mono '" + mono.string() + "' '" + stereo.string() + "'").out)["files"];
    EXPECT_EQ(plain[0]["channelLayout"], "mono");
    EXPECT_EQ(dual[0]["channelLayout"], "dual mono");
    const double twice = 10.0 * std::log10(2.0);
    for (const char* key : {"integratedLUFS", "momentaryMaxLUFS", "shortTermMaxLUFS", "integratedGateLUFS"})
        EXPECT_NEAR(dual[0][key].get<double>() - plain[0][key].get<double>(), twice, 1e-3) << key;
    EXPECT_NEAR(dual[0]["integratedLUFS"].get<double>(), dual[1]["integratedLUFS"].get<double>(), 1e-3);
    EXPECT_EQ(dual[0]["truePeakMaxDBTP"], plain[0]["truePeakMaxDBTP"]);
    EXPECT_EQ(dual[0]["samplePeakMaxDBFS"], plain[0]["samplePeakMaxDBFS"]);
    Json stereoPlain = plain[1], stereoDual = dual[1];
    EXPECT_EQ(stereoPlain, stereoDual);
}

// Surround files with BS.1770's weights: the 5-channel case of EBU Tech
// 3341 (L, R at −28, C at −24, Ls, Rs at −30 dBFS) reads −23 LUFS, and so
// does its 5.1 and 7.1 form: a loud LFE is left out of the loudness (not of
// the peaks), and two surround pairs at half the power each weigh as one.
TEST_F(ZorvaMeterCli, SurroundChannelsCarryTheirWeights) {
    constexpr int rate = 48000;
    const double half = -30.0 - 10.0 * std::log10(2.0);
    struct Case {
        const char* name;
        std::vector<double> channelDBFS;  // NaN: a 60 Hz LFE at −10 dBFS
        const char* layout;
        double integrated;
        double samplePeak;
    };
    const double lfe = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"5.0", {-28, -28, -24, -30, -30}, "5.0 (L R C Ls Rs)", -23.0, -24.0},
        {"5.1", {-28, -28, -24, lfe, -30, -30}, "5.1 (L R C LFE Ls Rs)", -23.0, -10.0},
        {"7.1", {-28, -28, -24, lfe, half, half, half, half}, "7.1 (L R C LFE Ls Rs Lrs Rrs)", -23.0, -10.0},
        {"3.0", {-23, -23, -23}, "3.0 (L R C)", -23.0 + 10.0 * std::log10(1.5), -23.0},
        // Four channels have no one layout: the first two, as the plug-in.
        {"4 channels", {-23, -23, -10, -10}, "first 2 of 4 channels", -23.0, -23.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int channels = int(c.channelDBFS.size());
        const auto file = writeSignal("surround.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate, channels, 20 * rate,
                                      [&](std::size_t i, int ch) {
                                          const double level = c.channelDBFS[std::size_t(ch)];
                                          const bool isLfe = std::isnan(level);
                                          const double amplitude = std::pow(10.0, (isLfe ? -10.0 : level) / 20.0);
                                          return float(amplitude * std::sin(2.0 * std::numbers::pi *
                                                                            (isLfe ? 60.0 : 1000.0) * double(i) / rate));
                                      });
        const auto result = runApart("analyze --json '" + file.string() + "'");
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const Json r = parseJson(result.out)["files"][0];
        EXPECT_EQ(r["channelLayout"], c.layout);
        EXPECT_NEAR(r["integratedLUFS"].get<double>(), c.integrated, 0.1);
        EXPECT_NEAR(r["momentaryMaxLUFS"].get<double>(), c.integrated, 0.1);
        EXPECT_NEAR(r["samplePeakMaxDBFS"].get<double>(), c.samplePeak, 0.05);
    }
}

// Gate mode: a verdict per file against a platform or a number, exit
// status 3 when any file fails it; a file that cannot be read keeps 1, a
// wrong command line 2. Standard output holds the report alone.
TEST_F(ZorvaMeterCli, GateModeGivesVerdictsAndExitStatus) {
    const auto onTarget = writeTone("on.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, 6.0, -23.0);
    const auto hot = writeTone("hot.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, 6.0, -20.0);
    const auto clicked = writeSignal("clicked.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, 6 * 48000,
                                     [&](std::size_t i, int c) {
                                         if (i == 3 * 48000) return 0.99f;
                                         return pieces({{0.0, 6.0, -23.0}}, 48000)(i, c);
                                     });
    const auto silent = writeSignal("silent.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 48000,
                                    [](std::size_t, int) { return 0.0f; });
    auto q = [](const fs::path& p) { return " '" + p.string() + "'"; };
    const std::string missing = q(dir / "missing.wav");
    struct Case {
        std::string arguments;
        int exitCode;
        std::vector<bool> passed;  // per file, then the album
    };
    const std::vector<Case> cases = {
        {"--target ebu-r128" + q(onTarget), 0, {true}},
        {"--target 'EBU R128'" + q(hot), 3, {false}},
        {"--target EBU_R128 --tolerance 3.5" + q(hot), 0, {true}},
        {"--target -20" + q(hot), 0, {true}},
        {"--target -20 --tolerance 0.5" + q(onTarget), 3, {false}},
        {"--target Spotify" + q(onTarget), 3, {false}},
        {"--target ebu-r128" + q(clicked), 3, {false}},  // a true peak above −1 dBTP
        {"--target ebu-r128 --ceiling 0" + q(clicked), 0, {true}},
        {"--target ebu-r128" + q(silent), 3, {false}},  // no loudness to check
        {"--target ebu-r128" + q(onTarget) + q(hot), 3, {true, false}},
        {"--target ebu-r128 --album" + q(onTarget) + q(onTarget), 0, {true, true, true}},
        {"--target ebu-r128" + q(hot) + missing, 1, {false}},
        {"--target ebu-r128" + missing + q(onTarget), 1, {true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto result = runApart("analyze --json " + c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        const Json document = parseJson(result.out);  // nothing else on standard output
        std::vector<bool> passed;
        for (const auto& file : document["files"])
            if (file.contains("verdict")) passed.push_back(file["verdict"]["passed"].get<bool>());
        if (document.contains("album")) passed.push_back(document["album"]["verdict"]["passed"].get<bool>());
        EXPECT_EQ(passed, c.passed);
        if (c.exitCode != 1) {
            EXPECT_EQ(result.err, "");
        }
    }

    const Json verdict = parseJson(runApart("analyze --json --target ebu-r128" + q(hot)).out)["files"][0]["verdict"];
    EXPECT_EQ(verdict["target"], "EBU R128");
    EXPECT_EQ(verdict["targetLUFS"].get<double>(), -23.0);
    EXPECT_EQ(verdict["toleranceLU"].get<double>(), 1.0);
    EXPECT_NEAR(verdict["deviationLU"].get<double>(), 3.0, 0.05);
    EXPECT_FALSE(verdict["withinTolerance"].get<bool>());
    EXPECT_EQ(verdict["truePeakOvers"], 0);

    const auto text = runApart("analyze --target ebu-r128" + q(onTarget) + q(hot));
    EXPECT_EQ(text.exitCode, 3);
    EXPECT_NE(text.out.find("Verdict                PASS: -23.0 LUFS"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Verdict                FAIL: -20.0 LUFS, +3.0 LU from EBU R128"), std::string::npos)
        << text.out;

    for (const std::string& arguments :
         {"--target bogus" + q(onTarget), "--target -80" + q(onTarget), "--target" + q(onTarget),
          "--tolerance 2" + q(onTarget), "--target ebu-r128 --tolerance -1" + q(onTarget),
          "--ceiling abc" + q(onTarget), "--series out.txt" + q(onTarget),
          "--series '" + (dir / "s.csv").string() + "'" + q(onTarget) + q(hot)}) {
        const auto bad = runApart("analyze " + arguments);
        EXPECT_EQ(bad.exitCode, 2) << arguments;
        EXPECT_EQ(bad.out, "") << arguments;
        EXPECT_NE(bad.err.find("usage:"), std::string::npos) << arguments;
    }
    for (const char* arguments : {"demo --target ebu-r128", "demo --album", "demo --dual-mono"})
        EXPECT_EQ(runApart(arguments).exitCode, 2) << arguments;
}

// One row per complete hop, CSV or JSON Lines by the extension; known
// values at known hops, and the last running integrated loudness is the
// report's.
TEST_F(ZorvaMeterCli, SeriesHasOneRowPerHop) {
    constexpr int rate = 48000;
    // 1 s of silence, then a −20 dBFS tone; 50 whole hops and a partial one.
    const auto file = writeSignal("series.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate, 2, std::size_t(5.05 * rate),
                                  pieces({{1.0, 6.0, -20.0}}, rate, 1000.0));
    const Json report =
        parseJson(runApart("analyze --json '" + file.string() + "'").out)["files"][0];

    const fs::path csv = dir / "series.CSV";
    auto result = runApart("analyze --series '" + csv.string() + "' '" + file.string() + "'");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::vector<std::string>> rows;
    {
        std::ifstream in(csv);
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> fields;
            std::size_t from = 0;
            for (std::size_t comma; (comma = line.find(',', from)) != std::string::npos; from = comma + 1)
                fields.push_back(line.substr(from, comma - from));
            fields.push_back(line.substr(from));
            rows.push_back(fields);
        }
    }
    ASSERT_EQ(rows.size(), 51u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"timeSeconds", "momentaryLUFS", "shortTermLUFS", "integratedLUFS",
                                                 "truePeakDBTP", "samplePeakDBFS", "rmsDBFS"}));
    for (std::size_t hop = 0; hop < 50; ++hop) ASSERT_EQ(rows[hop + 1].size(), 7u) << hop;
    auto value = [&](std::size_t hop, int column) { return std::stod(rows[hop + 1][std::size_t(column)]); };
    EXPECT_EQ(rows[1][0], "0.1");
    EXPECT_EQ(rows[30][0], "3");
    EXPECT_EQ(rows[50][0], "5");
    // Hop 9 ends at 1.0 s: silence, no loudness yet, levels on their floors.
    EXPECT_EQ(rows[10][1], "");
    EXPECT_EQ(rows[10][3], "");
    EXPECT_EQ(value(9, 4), -200.0);
    EXPECT_EQ(value(9, 6), -100.0);
    // Hop 13 ends at 1.4 s: its 400 ms window holds the tone alone.
    EXPECT_NEAR(value(13, 1), -20.0, 0.05);
    EXPECT_NEAR(value(13, 5), -20.0, 0.01);
    EXPECT_NEAR(value(13, 6), -23.01, 0.01);
    // Hop 39 ends at 4.0 s: the 3 s window holds the tone alone.
    EXPECT_NEAR(value(39, 2), -20.0, 0.05);
    EXPECT_NEAR(value(49, 3), report["integratedLUFS"].get<double>(), 1e-4);

    const fs::path lines = dir / "series.jsonl";
    result = runApart("analyze --json --series '" + lines.string() + "' '" + file.string() + "'");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::ifstream in(lines);
    std::vector<Json> jsonRows;
    for (std::string line; std::getline(in, line);) jsonRows.push_back(parseJson(line));
    ASSERT_EQ(jsonRows.size(), 50u);
    EXPECT_TRUE(jsonRows[9]["momentaryLUFS"].is_null());
    EXPECT_TRUE(jsonRows[9]["integratedLUFS"].is_null());
    for (std::size_t hop = 0; hop < 50; ++hop) {
        EXPECT_EQ(jsonRows[hop]["timeSeconds"].get<double>(), std::stod(rows[hop + 1][0])) << hop;
        if (!rows[hop + 1][1].empty()) {
            EXPECT_EQ(jsonRows[hop]["momentaryLUFS"].get<double>(), value(hop, 1)) << hop;
        }
        EXPECT_EQ(jsonRows[hop]["truePeakDBTP"].get<double>(), value(hop, 4)) << hop;
    }

    // A series that cannot be written is an error before anything is measured.
    result = runApart("analyze --series /nonexistent/dir/s.csv '" + file.string() + "'");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("cannot write /nonexistent/dir/s.csv"), std::string::npos) << result.err;
}

// --help documents every option, each with an example, on standard output.
TEST_F(ZorvaMeterCli, HelpDocumentsEveryOptionWithAnExample) {
    for (const char* arguments : {"--help", "-h", "help", "analyze --help"}) {
        const auto result = runApart(arguments);
        EXPECT_EQ(result.exitCode, 0) << arguments;
        EXPECT_EQ(result.err, "") << arguments;
        for (const char* option : {"--json", "--jobs", "--png", "--series", "--album", "--target", "--tolerance",
                                   "--ceiling", "--dual-mono", "--size"}) {
            const auto entry = result.out.find("\n  " + std::string(option));
            ASSERT_NE(entry, std::string::npos) << option;
            // The first example after an option's entry uses it.
            const auto example = result.out.find("zorva-meter ", entry);
            ASSERT_NE(example, std::string::npos) << option;
            const std::string exampleLine = result.out.substr(example, result.out.find('\n', example) - example);
            EXPECT_NE(exampleLine.find(option), std::string::npos)
                << option << ": " << exampleLine;
        }
    }
}
