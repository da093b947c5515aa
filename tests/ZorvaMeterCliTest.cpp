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
    // channels beyond the second are not measured.
    const Case cases[] = {
        {"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, -23.0, 0.1},
        {"b.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 2, -23.0, 0.1},
        {"c.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 96000, 2, -23.0, 0.1},
        {"d.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 192000, 2, -23.0, 0.1},
        {"e.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 48000, 2, -23.0, 0.3},
        {"f.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, -26.0, 0.1},
        {"g.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 6, -23.0, 0.1},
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
        EXPECT_NEAR(session["integratedLUFS"].get<double>(), direct["integratedLUFS"].get<double>(), 0.01);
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
    // WAV with a chunk after its audio.
    {
        const auto file = writeTone("long.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, 105.0, -20.0);
        {
            std::ofstream(file, std::ios::binary | std::ios::app).write("LIST\4\0\0\0INFO", 12);
        }
        const Json expected = parseJson(run("analyze --json '" + file.string() + "'").out)["files"][0];
        const auto piped = runApart("analyze --json -", "cat '" + file.string() + "' | ");
        ASSERT_EQ(piped.exitCode, 0) << piped.err;
        const Json report = parseJson(piped.out)["files"][0];
        EXPECT_EQ(report["format"]["frames"], 105 * 48000);
        EXPECT_EQ(report["integratedLUFS"], expected["integratedLUFS"]);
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
// costs the report nothing but its own moment: the report is exactly that of
// the file with the faulty samples set to 0, and reads as the clean file
// does (where one used to read −20 LUFS for a −10 LUFS tone and advise +6 dB).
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
        faulty.erase("path");
        zeroed.erase("path");
        EXPECT_EQ(faulty, zeroed);
        for (const char* key : {"integratedLUFS", "momentaryMaxLUFS", "shortTermMaxLUFS", "loudnessRangeLU"})
            EXPECT_NEAR(faulty[key].get<double>(), clean[key].get<double>(), 0.01) << key;
        EXPECT_NEAR(faulty["targets"][0]["gainDB"].get<double>(), clean["targets"][0]["gainDB"].get<double>(), 0.01);
        // The edges of a stretch set to 0 may lift the interpolated peak a little.
        EXPECT_NEAR(faulty["truePeakMaxDBTP"].get<double>(), clean["truePeakMaxDBTP"].get<double>(), 0.05);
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
    for (const char* key : {"integratedLUFS", "loudnessRangeLU", "truePeakMaxDBTP", "samplePeakMaxDBFS", "hops"})
        EXPECT_EQ(shots[0][key], shots[1][key]) << key;
    EXPECT_EQ(shots[0]["levels"], shots[1]["levels"]);
    EXPECT_NEAR(shots[0]["integratedLUFS"].get<double>(), clean["integratedLUFS"].get<double>(), 0.05);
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
