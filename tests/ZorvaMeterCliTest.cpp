// The command-line meter on real files of each format, through its binary.
#include <cairo.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <cstdint>
#include <fstream>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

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

RunResult run(const std::string& arguments) {
    const std::string command = std::string(ZORVA_METER_BIN) + " " + arguments + " 2>&1";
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
