#include "plugin/standalone/StandaloneApplication.h"

#include <atomic>
#include <csignal>
#include <cstdio>

#include "plugin/PluginProcessor.h"
#include "plugin/standalone/HeadlessMeter.h"
#include "plugin/standalone/StandaloneSettings.h"
#include "plugin/standalone/StandaloneWindow.h"

namespace zorva {

namespace {

constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

std::atomic<bool> quitSignalled{false};

// SIGINT and SIGTERM end either mode cleanly: only a flag and a semaphore
// post here, the rest happens where it is safe.
void onQuitSignal(int)
{
    quitSignalled.store(true, std::memory_order_release);
    HeadlessMeter::requestStop();
}

void installQuitSignals()
{
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    // JACK's calls read from its server's socket: one interrupted by the
    // signal fails (a Ctrl-C while the client starts read as "the server
    // would not start the client"), so they are restarted instead.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

StandaloneApplication::StandaloneApplication() = default;
StandaloneApplication::~StandaloneApplication() = default;

void StandaloneApplication::initialise(const juce::String& commandLine)
{
    juce::ignoreUnused(commandLine);
    std::vector<std::string> args;
    for (const auto& arg : getCommandLineParameterArray())
        args.push_back(arg.toStdString());
    std::string error;
    const auto options = StandaloneOptions::parse(args, error);
    if (!options || options->help) {
        if (!options)
            std::fprintf(stderr, "zorvane-meter: %s\n", error.c_str());
        std::fputs(kStandaloneUsage, options ? stdout : stderr);
        setApplicationReturnValue(options ? 0 : kExitUsage);
        quit();
        return;
    }
    installQuitSignals();
    const StandaloneSettings settings = StandaloneSettings::load();

    if (options->noGui) {
        // Runs to its end here: the message loop has nothing to do.
        setApplicationReturnValue(HeadlessMeter::run(*options, settings.inputs));
        quit();
        return;
    }

    input = JackInput::open("Zorvane Meter", error);
    if (input == nullptr) {
        fail(error);
        return;
    }
    processor = std::make_unique<ZorvaneMeterAudioProcessor>();
    if (settings.state.getSize() > 0)
        processor->setStateInformation(settings.state.getData(), int(settings.state.getSize()));
    const double sampleRate = input->sampleRate();
    processor->setPlayConfigDetails(JackInput::kChannels, JackInput::kChannels, sampleRate, JackInput::kMaxPieceFrames);
    processor->setNonRealtime(false);
    processor->prepareToPlay(sampleRate, JackInput::kMaxPieceFrames);
    scratch.setSize(JackInput::kChannels, JackInput::kMaxPieceFrames);
    midi.ensureSize(0);

    window = std::make_unique<StandaloneWindow>(processor->createEditorIfNeeded(), settings.windowWidth,
                                                settings.windowHeight);

    if (!input->start(&StandaloneApplication::feed, this, error)) {
        fail(error);
        return;
    }
    if (options->connect) {
        if (!input->connectToCapture(error))
            std::fprintf(stderr, "zorvane-meter: %s\n", error.c_str());
    } else {
        for (std::size_t c = 0; c < settings.inputs.size() && c < std::size_t(JackInput::kChannels); ++c)
            for (const auto& source : settings.inputs[c])
                input->connect(int(c), source);
    }
    saveOnQuit = true;
    startTimer(100);
}

void StandaloneApplication::feed(void* opaque, const float* const* channels, int frames)
{
    auto* self = static_cast<StandaloneApplication*>(opaque);
    // A copy, so the processor gets a buffer it may write to; the JACK
    // buffers stay as they came and nothing goes out.
    self->scratch.setSize(JackInput::kChannels, frames, false, false, true);
    for (int c = 0; c < JackInput::kChannels; ++c)
        self->scratch.copyFrom(c, 0, channels[c], frames);
    self->processor->processBlock(self->scratch, self->midi);
}

void StandaloneApplication::timerCallback()
{
    if (quitSignalled.load(std::memory_order_acquire)) {
        stopTimer();
        systemRequestedQuit();
    } else if (input != nullptr && input->serverGone()) {
        stopTimer();
        fail("the JACK server went away");
    }
}

void StandaloneApplication::fail(const juce::String& message)
{
    std::fprintf(stderr, "zorvane-meter: %s\n", message.toRawUTF8());
    setApplicationReturnValue(kExitError);
    quit();
}

void StandaloneApplication::systemRequestedQuit()
{
    quit();
}

void StandaloneApplication::shutdown()
{
    stopTimer();
    if (saveOnQuit && input != nullptr && !input->serverGone()) {
        StandaloneSettings settings;
        settings.inputs = input->connections();
        processor->getStateInformation(settings.state);
        if (window != nullptr) {
            settings.windowWidth = window->getWidth();
            settings.windowHeight = window->getHeight();
        }
        if (!settings.save())
            std::fprintf(stderr, "zorvane-meter: cannot write %s\n",
                         StandaloneSettings::file().getFullPathName().toRawUTF8());
    }
    // No process call runs once the client is closed.
    input.reset();
    window.reset();
    if (processor != nullptr)
        processor->releaseResources();
    processor.reset();
}

}  // namespace zorva

juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new zorva::StandaloneApplication();
}
