#pragma once
// What the tests and benchmarks that run the built bundle in JUCE's own VST3
// host share: loading the plug-in, the message loop, the state block the
// host stores, clicking and photographing the editor through the X server,
// and playing a programme through the instance.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_extra/juce_gui_extra.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "apps/zorva-meter/DemoProgramme.h"

namespace zorva::hosttest {

const juce::String bundlePath = ZORVA_TEST_VST3_BUNDLE;

// Runs the message loop for this long.
inline void runMessageLoopFor(int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
}

// Runs the message loop until `done` holds or the time is up.
inline bool runMessageLoopUntil(const std::function<bool()>& done, int timeoutMs = 5000)
{
    const auto deadline = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(timeoutMs);
    while (!done()) {
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;
        runMessageLoopFor(10);
    }
    return true;
}

inline std::unique_ptr<juce::PluginDescription> describePlugin()
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile(types, bundlePath);
    if (types.size() != 1)
        return nullptr;
    return std::make_unique<juce::PluginDescription>(*types[0]);
}

inline std::unique_ptr<juce::AudioPluginInstance> loadPlugin(double sampleRate = 48000.0, int blockSize = 512)
{
    auto description = describePlugin();
    if (description == nullptr)
        return nullptr;
    juce::VST3PluginFormat format;
    juce::String error;
    auto instance = format.createInstanceFromDescription(*description, sampleRate, blockSize, error);
    if (!error.isEmpty()) {
        std::fprintf(stderr, "loading the plug-in: %s\n", error.toRawUTF8());
        return nullptr;
    }
    return instance;
}

// Closes an editor of JUCE's VST3 host the way a careful host does.
//
// JUCE 7's host embeds a plug-in's window with an XEmbedComponent that
// answers every ConfigureNotify of that window (the plug-in resizing itself,
// or the host resizing it) with a message holding the component's address.
// Deleted with such a message still queued, the host runs it on freed
// memory: a host that closes an editor right after a resize crashes, with
// any plug-in, when its message loop is behind (a loaded machine). So the
// plug-in's window is taken out first (the component selects nothing on it
// any more and the server has seen that), every message queued before then
// is run, and only then is the editor deleted.
inline void closeEditor(std::unique_ptr<juce::AudioProcessorEditor>& editor)
{
    if (editor == nullptr)
        return;
    for (auto* child : editor->getChildren())
        if (auto* embedded = dynamic_cast<juce::XEmbedComponent*>(child))
            embedded->removeClient();
    bool drained = false;
    juce::MessageManager::callAsync([&drained] { drained = true; });
    const auto deadline = juce::Time::getMillisecondCounter() + 30000u;
    while (!drained && juce::Time::getMillisecondCounter() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    editor.reset();
}

// ---------------------------------------------------------------------------
// State helpers. JUCE's host stores a VST3 plug-in's state as XML holding the
// component state in base64; JUCE's plug-in wrapper appends a private trailer
// ("JUCEPrivateData") to the processor's own bytes.

constexpr const char* jucePrivateMagic = "JUCEPrivateData";

inline juce::MemoryBlock componentState(const juce::MemoryBlock& hostState)
{
    juce::MemoryBlock result;
    auto xml = juce::AudioProcessor::getXmlFromBinary(hostState.getData(), static_cast<int>(hostState.getSize()));
    if (xml == nullptr)
        return result;
    if (auto* component = xml->getChildByName("IComponent"))
        result.fromBase64Encoding(component->getAllSubText());
    return result;
}

// The processor's own bytes: the component state less JUCE's trailer.
inline std::string processorState(const juce::MemoryBlock& component)
{
    const auto* data = static_cast<const char*>(component.getData());
    size_t size = component.getSize();
    const size_t magicSize = std::strlen(jucePrivateMagic);
    if (size >= magicSize + 2 * sizeof(uint64_t)
        && std::memcmp(data + size - magicSize, jucePrivateMagic, magicSize) == 0) {
        uint64_t privateSize = 0;
        std::memcpy(&privateSize, data + size - magicSize - sizeof(uint64_t), sizeof(uint64_t));
        const uint64_t trailer = privateSize + magicSize + 2 * sizeof(uint64_t);
        if (trailer > size)
            return {};
        size -= static_cast<size_t>(trailer);
    }
    return std::string(data, size);
}

inline std::string savedJson(juce::AudioPluginInstance& instance)
{
    juce::MemoryBlock hostState;
    instance.getStateInformation(hostState);
    return processorState(componentState(hostState));
}

inline std::optional<double> uiScaleIn(const std::string& json)
{
    const auto parsed = juce::JSON::parse(juce::String(json));
    if (!parsed.isObject() || !parsed.hasProperty("uiScale"))
        return std::nullopt;
    return static_cast<double>(parsed["uiScale"]);
}

// The host's state with the processor's bytes replaced by `json`.
inline juce::MemoryBlock hostStateWithJson(juce::AudioPluginInstance& instance, const std::string& json)
{
    juce::MemoryBlock hostState;
    instance.getStateInformation(hostState);
    auto xml = juce::AudioProcessor::getXmlFromBinary(hostState.getData(), static_cast<int>(hostState.getSize()));
    juce::MemoryBlock result;
    if (xml == nullptr)
        return result;
    if (auto* component = xml->getChildByName("IComponent")) {
        component->deleteAllTextElements();
        component->addTextElement(juce::MemoryBlock(json.data(), json.size()).toBase64Encoding());
    }
    juce::AudioProcessor::copyXmlToBinary(*xml, result);
    return result;
}

inline std::string withUiScale(const std::string& json, const std::string& scale)
{
    return std::regex_replace(json, std::regex(R"("uiScale":[-+0-9.eE]+)"), "\"uiScale\":" + scale);
}

// Restores a state whose UI scale is `scale` and waits until the library has
// applied it on its main loop.
inline bool restoreUiScale(juce::AudioPluginInstance& instance, const std::string& scale)
{
    const auto json = withUiScale(savedJson(instance), scale);
    const auto state = hostStateWithJson(instance, json);
    instance.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    const double expected = std::stod(scale);
    return runMessageLoopUntil([&] { return uiScaleIn(savedJson(instance)) == expected; });
}

// ---------------------------------------------------------------------------
// Clicking the editor as a user does: XTest moves the X server's pointer and
// presses its first button, so each click goes through the real window stack
// into whichever window lies under it. Where the controls are comes from the
// library's own layout (zorva_test_layout_points), in design points.

inline std::map<std::string, juce::Point<double>> layoutPoints()
{
    std::map<std::string, juce::Point<double>> points;
    FILE* pipe = ::popen(ZORVA_TEST_LAYOUT_POINTS, "r");
    if (pipe == nullptr)
        return points;
    char name[64];
    double x = 0, y = 0;
    while (std::fscanf(pipe, "%63s %lf %lf", name, &x, &y) == 3)
        points[name] = {x, y};
    ::pclose(pipe);
    return points;
}

class XPointer {
public:
    XPointer()
    {
        int screen = 0;
        c = xcb_connect(nullptr, &screen);
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screen && it.rem; ++i)
            xcb_screen_next(&it);
        root = it.data->root;
    }
    ~XPointer() { xcb_disconnect(c); }
    XPointer(const XPointer&) = delete;
    XPointer& operator=(const XPointer&) = delete;

    bool ok() const { return !xcb_connection_has_error(c); }

    // The innermost mapped window under a point of the screen.
    xcb_window_t windowAt(int x, int y)
    {
        xcb_window_t window = root;
        for (;;) {
            auto* reply = xcb_translate_coordinates_reply(
                c, xcb_translate_coordinates(c, root, window, static_cast<int16_t>(x), static_cast<int16_t>(y)), nullptr);
            if (reply == nullptr)
                return XCB_NONE;
            const xcb_window_t child = reply->child;
            std::free(reply);
            if (child == XCB_NONE)
                return window;
            window = child;
        }
    }

    bool hasProperty(xcb_window_t window, const char* name)
    {
        auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        if (atom == nullptr)
            return false;
        auto* property = xcb_get_property_reply(
            c, xcb_get_property(c, 0, window, atom->atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 2), nullptr);
        const bool found = property != nullptr && property->type != XCB_NONE;
        std::free(atom);
        std::free(property);
        return found;
    }

    // A window's top-left corner and size on the screen.
    std::optional<juce::Rectangle<int>> screenRect(xcb_window_t window)
    {
        auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
        auto* origin = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr);
        std::optional<juce::Rectangle<int>> rect;
        if (geometry != nullptr && origin != nullptr)
            rect = juce::Rectangle<int>(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
        std::free(geometry);
        std::free(origin);
        return rect;
    }

    void click(juce::Point<int> onScreen)
    {
        xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, static_cast<int16_t>(onScreen.x),
                            static_cast<int16_t>(onScreen.y), 0);
        xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        // Returns once the server has handled them.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }

    xcb_connection_t* connection() const { return c; }
    xcb_window_t rootWindow() const { return root; }

private:
    xcb_connection_t* c = nullptr;
    xcb_window_t root = XCB_NONE;
};

// Waits until the editor is width × height and the library's window fills
// it: the innermost window under its centre, carrying _XEMBED_INFO and as
// large as the editor. Gives that window's place on the screen.
inline std::optional<juce::Rectangle<int>> waitForView(juce::AudioProcessorEditor& editor, XPointer& x, int width, int height)
{
    std::optional<juce::Rectangle<int>> view;
    runMessageLoopUntil([&] {
        if (editor.getWidth() != width || editor.getHeight() != height)
            return false;
        const auto centre = editor.getScreenBounds().getCentre();
        const xcb_window_t window = x.windowAt(centre.x, centre.y);
        if (window == XCB_NONE || !x.hasProperty(window, "_XEMBED_INFO"))
            return false;
        view = x.screenRect(window);
        return view && view->getWidth() == width && view->getHeight() == height;
    });
    if (view && (view->getWidth() != width || view->getHeight() != height))
        view.reset();
    return view;
}

inline std::optional<juce::Rectangle<int>> openEditorView(juce::AudioProcessorEditor& editor, XPointer& x, int width, int height)
{
    editor.addToDesktop(0);
    editor.setVisible(true);
    return waitForView(editor, x, width, height);
}

// The pixels of an area of a window, as the X server holds them.
inline std::vector<uint32_t> windowPixels(XPointer& x, xcb_window_t window, juce::Rectangle<int> area)
{
    std::vector<uint32_t> pixels;
    auto* reply = xcb_get_image_reply(
        x.connection(),
        xcb_get_image(x.connection(), XCB_IMAGE_FORMAT_Z_PIXMAP, window, static_cast<int16_t>(area.getX()),
                      static_cast<int16_t>(area.getY()), static_cast<uint16_t>(area.getWidth()),
                      static_cast<uint16_t>(area.getHeight()), ~0u),
        nullptr);
    if (reply == nullptr)
        return pixels;
    const auto* data = reinterpret_cast<const uint32_t*>(xcb_get_image_data(reply));
    pixels.assign(data, data + xcb_get_image_data_length(reply) / 4);
    std::free(reply);
    return pixels;
}

// Runs the message loop until the pixels of `area` satisfy `accept` and
// have not changed for `stillMs`: the library has drawn what a user would
// see there, and any animation of it has finished. A click that follows
// lands on what is drawn, however loaded the machine.
inline bool waitForSettledPixels(XPointer& x, xcb_window_t window, juce::Rectangle<int> area,
                                 const std::function<bool(const std::vector<uint32_t>&)>& accept,
                                 int stillMs = 150, int timeoutMs = 15000)
{
    std::vector<uint32_t> last;
    auto lastChange = juce::Time::getMillisecondCounter();
    return runMessageLoopUntil(
        [&] {
            auto now = windowPixels(x, window, area);
            const auto at = juce::Time::getMillisecondCounter();
            if (now.empty() || !accept(now)) {
                last.clear();
                return false;
            }
            if (now != last) {
                last = std::move(now);
                lastChange = at;
                return false;
            }
            return at - lastChange >= static_cast<juce::uint32>(stillMs);
        },
        timeoutMs);
}

// Whether an area holds more than one colour: something is drawn there.
inline bool isDrawn(const std::vector<uint32_t>& pixels)
{
    return std::any_of(pixels.begin(), pixels.end(), [&](uint32_t p) { return (p & 0xFFFFFF) != (pixels[0] & 0xFFFFFF); });
}

// ---------------------------------------------------------------------------
// The editor while a programme plays, as pictures to look at.

// Plays seconds [from, to) of a stereo programme through the instance (made
// ready with prepareToPlay at the programme's rate) in host-sized blocks, `speed` times faster than real time, keeping the message
// loop running in between (this thread stands in for the host's audio thread too).
inline void play(juce::AudioPluginInstance& instance, const zorva::cli::Programme& programme, double from, double to,
          double speed, int blockFrames = 512)
{
    const auto rate = programme.sampleRate;
    const auto first = static_cast<size_t>(from * rate);
    const auto last = std::min(static_cast<size_t>(to * rate), programme.channels[0].size());
    juce::AudioBuffer<float> buffer(2, blockFrames);
    juce::MidiBuffer midi;
    const auto start = juce::Time::getMillisecondCounterHiRes();
    for (size_t at = first; at < last; at += static_cast<size_t>(blockFrames)) {
        const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(blockFrames), last - at));
        buffer.setSize(2, n, false, false, true);
        for (int ch = 0; ch < 2; ++ch)
            buffer.copyFrom(ch, 0, programme.channels[static_cast<size_t>(ch)].data() + at, n);
        instance.processBlock(buffer, midi);
        const double dueMs = static_cast<double>(at + static_cast<size_t>(n) - first) / rate * 1000.0 / speed;
        const double waitMs = start + dueMs - juce::Time::getMillisecondCounterHiRes();
        runMessageLoopFor(std::max(0, static_cast<int>(waitMs)));
    }
}

// The pixels of a window (depth 24, as the library's windows are) as an image.
inline juce::Image windowImage(XPointer& x, xcb_window_t window, int width, int height)
{
    auto* reply = xcb_get_image_reply(x.connection(),
                                      xcb_get_image(x.connection(), XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0,
                                                    static_cast<uint16_t>(width), static_cast<uint16_t>(height), ~0u),
                                      nullptr);
    if (reply == nullptr)
        return {};
    juce::Image image(juce::Image::RGB, width, height, false);
    const auto* pixels = reinterpret_cast<const uint32_t*>(xcb_get_image_data(reply));
    if (xcb_get_image_data_length(reply) >= width * height * 4) {
        juce::Image::BitmapData out(image, juce::Image::BitmapData::writeOnly);
        for (int y = 0; y < height; ++y)
            for (int x0 = 0; x0 < width; ++x0) {
                const uint32_t v = pixels[y * width + x0];
                out.setPixelColour(x0, y, juce::Colour(static_cast<juce::uint8>(v >> 16), static_cast<juce::uint8>(v >> 8),
                                                       static_cast<juce::uint8>(v)));
            }
    }
    std::free(reply);
    return image;
}
}  // namespace zorva::hosttest
