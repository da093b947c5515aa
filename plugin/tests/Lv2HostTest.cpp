// The built LV2 bundle in a host of our own on lilv, as Ardour, Qtractor or
// jalv would load it: found by its URI, its Turtle read without a warning,
// run at the usual rates and block sizes, audio passed through untouched,
// and its state carried into a fresh instance.

#include <gtest/gtest.h>

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/options/options.h>
#include <lv2/presets/presets.h>
#include <lv2/state/state.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "embedded/PersistedState.h"

namespace zorva {
namespace {

// Must match the plug-in's URI in the bundle's Turtle, or SetUp finds no plug-in. The UI's URI is
// checked as this text plus ":UI", and the UI's instantiate call gets it too.
constexpr const char* pluginUri = "https://halvorn.example/plugins/zorvane-meter";
// Offered to the plug-in as the upper block bound, so no test may run a longer block; the run test
// reaches exactly this length.
constexpr uint32_t maxBlockFrames = 8192;

// urid:map and urid:unmap over one table. The test host runs on one thread.
class UridTable {
public:
    // Both C structs carry this object's address as their handle, and the captureless lambdas cast
    // it back. A copied or moved table would leave the handle pointing at the old object, hence
    // the deleted copies.
    UridTable()
    {
        map_.handle = this;
        map_.map = [](LV2_URID_Map_Handle handle, const char* uri) {
            return static_cast<UridTable*>(handle)->map(uri);
        };
        unmap_.handle = this;
        unmap_.unmap = [](LV2_URID_Unmap_Handle handle, LV2_URID urid) {
            return static_cast<UridTable*>(handle)->unmap(urid);
        };
    }
    UridTable(const UridTable&) = delete;
    UridTable& operator=(const UridTable&) = delete;

    // Gives a URI the same number each time it is asked for. A new one is appended first and takes
    // the new length as its id, so the first URI gets 1 and the second 2. 0 is never handed out:
    // LV2 reserves it for "no URID".
    LV2_URID map(const char* uri)
    {
        const auto found = ids_.find(uri);
        if (found != ids_.end())
            return found->second;
        uris_.emplace_back(uri);
        const auto id = static_cast<LV2_URID>(uris_.size());
        ids_.emplace(uri, id);
        return id;
    }
    // Ids start at 1, so id 1 reads uris_[0]. 0 and ids never handed out give null.
    const char* unmap(LV2_URID urid) const
    {
        return urid >= 1 && urid <= uris_.size() ? uris_[urid - 1].c_str() : nullptr;
    }

    LV2_URID_Map* mapFeature() { return &map_; }
    LV2_URID_Unmap* unmapFeature() { return &unmap_; }

private:
    std::map<std::string, LV2_URID> ids_;
    std::vector<std::string> uris_;  // urid − 1 → URI
    LV2_URID_Map map_{};
    LV2_URID_Unmap unmap_{};
};

// The features a host offers every instance: the plug-in requires urid:map,
// options (with the block length bounds) and bounded block lengths.
class HostFeatures {
public:
    // Builds the lists from the inside out: the options point at the bounds below, the options
    // feature at the options' storage, and the feature list at the feature members. Because of
    // these inner addresses the object can't be copied, and it must outlive the instances that are
    // given its list.
    explicit HostFeatures(UridTable& urids)
    {
        const LV2_URID intType = urids.map(LV2_ATOM__Int);
        // The last entry, with key 0 and a null value, ends the array; LV2 passes no count.
        options_ = {
            {LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__minBlockLength), sizeof(int32_t), intType, &minBlock_},
            {LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t), intType, &maxBlock_},
            {LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__sequenceSize), sizeof(int32_t), intType, &sequenceSize_},
            {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
        };
        mapFeature_ = {LV2_URID__map, urids.mapFeature()};
        unmapFeature_ = {LV2_URID__unmap, urids.unmapFeature()};
        // Takes the vector's storage address, so options_ must already be filled and must not grow
        // afterwards.
        optionsFeature_ = {LV2_OPTIONS__options, options_.data()};
        boundedFeature_ = {LV2_BUF_SIZE__boundedBlockLength, nullptr};
        // The closing null ends the list, as LV2 requires of a feature array.
        list_ = {&mapFeature_, &unmapFeature_, &optionsFeature_, &boundedFeature_, nullptr};
    }
    HostFeatures(const HostFeatures&) = delete;
    HostFeatures& operator=(const HostFeatures&) = delete;

    const LV2_Feature* const* list() const { return list_.data(); }

private:
    // The run test goes down to blocks of one frame, so the lower bound has to be 1.
    int32_t minBlock_ = 1;
    int32_t maxBlock_ = static_cast<int32_t>(maxBlockFrames);
    // Equal to the byte size of the atom buffers that Instance allocates; change the two together.
    int32_t sequenceSize_ = 8192;
    std::vector<LV2_Options_Option> options_;
    LV2_Feature mapFeature_{}, unmapFeature_{}, optionsFeature_{}, boundedFeature_{};
    std::vector<const LV2_Feature*> list_;
};

// Everything lilv prints to stderr while it runs: lilv and serd report
// Turtle errors and warnings there and nowhere else.
class StderrCapture {
public:
    // Redirects the file descriptor rather than the stream, so that output from C libraries in the
    // process is caught as well. The flush comes first so that text already buffered goes to the
    // real stderr and not into the capture.
    StderrCapture()
    {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = dup(STDERR_FILENO);
        if (file_ != nullptr && saved_ >= 0)
            dup2(fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture() { finish(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Puts the real stderr back and returns what was caught. saved_ doubles as the "still
    // capturing" mark: the first call sets it to -1, and a later one, such as the destructor's,
    // only returns the kept text.
    std::string finish()
    {
        if (saved_ < 0)
            return text_;
        // Text still buffered must reach the file before the descriptor is switched back, or it
        // would land on the real stderr.
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
        if (file_ != nullptr) {
            // The writes left the file position at the end; reading has to start from the
            // beginning.
            std::rewind(file_);
            char chunk[512];
            size_t n = 0;
            while ((n = std::fread(chunk, 1, sizeof chunk, file_)) > 0)
                text_.append(chunk, n);
            std::fclose(file_);
            file_ = nullptr;
        }
        return text_;
    }

private:
    std::FILE* file_ = nullptr;
    int saved_ = -1;
    std::string text_;
};

// For nodes the caller owns. Nodes borrowed from lilv, such as what lilv_ui_get_uri returns,
// belong to their parent object and must not be wrapped in a Node.
struct NodeDeleter {
    void operator()(LilvNode* node) const { lilv_node_free(node); }
};
using Node = std::unique_ptr<LilvNode, NodeDeleter>;

// One lilv world that has loaded the built bundle alone (no system plug-ins:
// what is found comes from the build tree), and the plug-in in it.
class Lv2Bundle : public ::testing::Test {
protected:
    // Loads the bundle and walks its data while stderr is captured, leaving the results in the
    // fields below. A missing plug-in is no failure here: plugin stays null, and the tests assert
    // it before using it.
    void SetUp() override
    {
        world = lilv_world_new();
        ASSERT_NE(world, nullptr);
        std::string path = ZORVA_TEST_LV2_BUNDLE;
        // lilv takes a bundle as a directory URI, which has to end in a slash; without it,
        // relative names in the Turtle would resolve against the parent directory.
        if (path.back() != '/')
            path += '/';
        // Starts before the bundle is loaded and ends after the last read, so that messages from
        // files loaded on demand are included.
        StderrCapture capture;
        Node bundle{lilv_new_file_uri(world, nullptr, path.c_str())};
        lilv_world_load_bundle(world, bundle.get());
        Node uri{lilv_new_uri(world, pluginUri)};
        plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri.get());
        // Reading everything the plug-in's data says pulls in dsp.ttl and
        // ui.ttl, which lilv loads only when asked.
        if (plugin != nullptr) {
            verified = lilv_plugin_verify(plugin);
            // The name node is the caller's to free, so its text is copied out first.
            if (LilvNode* name = lilv_plugin_get_name(plugin)) {
                pluginName = lilv_node_as_string(name);
                lilv_node_free(name);
            }
            for (uint32_t i = 0; i < lilv_plugin_get_num_ports(plugin); ++i)
                lilv_node_free(lilv_port_get_name(plugin, lilv_plugin_get_port_by_index(plugin, i)));
            if (LilvUIs* uis = lilv_plugin_get_uis(plugin)) {
                LILV_FOREACH (uis, i, uis) {
                    const LilvUI* ui = lilv_uis_get(uis, i);
                    Node x11{lilv_new_uri(world, LV2_UI__X11UI)};
                    // Copies the URI into a string, because the node belongs to the UI collection
                    // that is freed after the loop.
                    if (lilv_ui_is_a(ui, x11.get()))
                        x11Ui = lilv_node_as_uri(lilv_ui_get_uri(ui));
                    // Reads the files the bundle names for this UI, so that mistakes in them show
                    // up in loadMessages too.
                    lilv_world_load_resource(world, lilv_ui_get_uri(ui));
                }
                lilv_uis_free(uis);
            }
        }
        loadMessages = capture.finish();
    }

    // The plug-in pointer belongs to the world and dies with it. Instances and nodes are locals of
    // the test bodies, so they are already gone when this runs.
    void TearDown() override { lilv_world_free(world); }

    LilvWorld* world = nullptr;
    // Borrowed from the world; null when the bundle holds no plug-in of our URI.
    const LilvPlugin* plugin = nullptr;
    bool verified = false;
    std::string pluginName;
    // Stays empty when the plug-in declares no X11 UI.
    std::string x11Ui;
    std::string loadMessages;  // what lilv printed while loading the bundle
};

// Checks what SetUp gathered. The plug-in is asserted first, since the port queries below need it
// and the other expectations would only repeat its absence.
TEST_F(Lv2Bundle, IsFoundByItsUriAndItsTurtleLoadsWithoutAWarning)
{
    ASSERT_NE(plugin, nullptr) << "no plug-in " << pluginUri << " in " << ZORVA_TEST_LV2_BUNDLE;
    EXPECT_TRUE(verified);
    EXPECT_EQ(loadMessages, "");
    EXPECT_EQ(pluginName, "Zorvane Meter");
    EXPECT_EQ(x11Ui, std::string(pluginUri) + ":UI");

    // Two audio inputs and two outputs, in stereo groups.
    Node audio{lilv_new_uri(world, LV2_CORE__AudioPort)};
    Node input{lilv_new_uri(world, LV2_CORE__InputPort)};
    Node output{lilv_new_uri(world, LV2_CORE__OutputPort)};
    // The classes are combined: a port counts only if it is both an audio port and an input. The
    // null ends the variable argument list.
    EXPECT_EQ(lilv_plugin_get_num_ports_of_class(plugin, audio.get(), input.get(), nullptr), 2u);
    EXPECT_EQ(lilv_plugin_get_num_ports_of_class(plugin, audio.get(), output.get(), nullptr), 2u);
}

// The author's name must be there, while the e-mail address and homepage must be absent
// altogether, not present and empty.
TEST_F(Lv2Bundle, NamesNoEmptyAuthorAddressAndOffersNoPreset)
{
    ASSERT_NE(plugin, nullptr);
    Node author{lilv_plugin_get_author_name(plugin)};
    ASSERT_NE(author, nullptr);
    EXPECT_STREQ(lilv_node_as_string(author.get()), "Halvorn");
    // An empty "<>" would resolve to the Turtle file itself.
    EXPECT_EQ(Node(lilv_plugin_get_author_email(plugin)), nullptr);
    EXPECT_EQ(Node(lilv_plugin_get_author_homepage(plugin)), nullptr);

    Node preset{lilv_new_uri(world, LV2_PRESETS__Preset)};
    LilvNodes* presets = lilv_plugin_get_related(plugin, preset.get());
    // A null collection and an empty one both mean that there are no presets.
    EXPECT_EQ(presets == nullptr ? 0u : lilv_nodes_size(presets), 0u);
    lilv_nodes_free(presets);
}

// --- Running instances -------------------------------------------------------

// One instance with its ports connected to buffers of this host.
class Instance {
public:
    // Sorts the ports by type and direction, connects the control and atom ports to buffers that
    // stay put, then activates. Audio ports are only noted here, since run() connects them for
    // each block. If instantiation fails, everything stays empty and get() returns null, which the
    // tests assert before they go on.
    Instance(const LilvPlugin* plugin, LilvWorld* world, UridTable& urids, const HostFeatures& features,
             double sampleRate)
        : urids_(urids)
    {
        instance_ = lilv_plugin_instantiate(plugin, sampleRate, features.list());
        if (instance_ == nullptr)
            return;
        Node audio{lilv_new_uri(world, LV2_CORE__AudioPort)};
        Node atom{lilv_new_uri(world, LV2_ATOM__AtomPort)};
        Node control{lilv_new_uri(world, LV2_CORE__ControlPort)};
        Node input{lilv_new_uri(world, LV2_CORE__InputPort)};
        const uint32_t ports = lilv_plugin_get_num_ports(plugin);
        // Sized once, before the loop hands out addresses of its elements; a later resize could
        // move the values away from under the plug-in.
        controls_.resize(ports, 0.0f);
        for (uint32_t i = 0; i < ports; ++i) {
            const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
            const bool isInput = lilv_port_is_a(plugin, port, input.get());
            if (lilv_port_is_a(plugin, port, audio.get())) {
                (isInput ? audioIn_ : audioOut_).push_back(i);
            } else if (lilv_port_is_a(plugin, port, atom.get())) {
                (isInput ? atomIn_ : atomOut_).push_back(i);
            } else if (lilv_port_is_a(plugin, port, control.get())) {
                LilvNode* value = nullptr;
                // Asks for the default only; the two nulls skip minimum and maximum. A port that
                // declares no default starts at 0.
                lilv_port_get_range(plugin, port, &value, nullptr, nullptr);
                controls_[i] = value != nullptr ? lilv_node_as_float(value) : 0.0f;
                lilv_node_free(value);
                lilv_instance_connect_port(instance_, i, &controls_[i]);
            }
        }
        // One buffer for each atom port, inputs first. The elements are uint64_t because atoms
        // need 8-byte alignment; 8192 / 8 = 1024 of them make 8192 bytes.
        sequences_.resize(atomIn_.size() + atomOut_.size());
        for (auto& sequence : sequences_)
            sequence.resize(8192 / sizeof(uint64_t));
        for (size_t k = 0; k < atomIn_.size() + atomOut_.size(); ++k) {
            // Maps a buffer number to its port: with one atom input and one atom output, k = 0 is
            // atomIn_[0] and k = 1 is atomOut_[0]. run() relies on the same order to tell inputs
            // from outputs.
            const uint32_t index = k < atomIn_.size() ? atomIn_[k] : atomOut_[k - atomIn_.size()];
            lilv_instance_connect_port(instance_, index, sequences_[k].data());
        }
        lilv_instance_activate(instance_);
    }
    // Undoes activation before freeing, the order LV2 asks for, and does neither when
    // instantiation failed.
    ~Instance()
    {
        if (instance_ != nullptr) {
            lilv_instance_deactivate(instance_);
            lilv_instance_free(instance_);
        }
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    LilvInstance* get() const { return instance_; }
    size_t audioInputs() const { return audioIn_.size(); }
    size_t audioOutputs() const { return audioOut_.size(); }

    // Runs one block; in and out hold one buffer per channel, and may be the
    // same buffers (processing in place).
    void run(const std::vector<float*>& in, const std::vector<float*>& out, uint32_t frames)
    {
        // Connected anew for each block because the caller's buffers change from block to block.
        // in and out must hold at least as many channels as the plug-in has audio ports of that
        // direction.
        for (size_t c = 0; c < audioIn_.size(); ++c)
            lilv_instance_connect_port(instance_, audioIn_[c], in[c]);
        for (size_t c = 0; c < audioOut_.size(); ++c)
            lilv_instance_connect_port(instance_, audioOut_[c], out[c]);
        // Inputs: an empty event sequence. Outputs: the room there is.
        for (size_t k = 0; k < sequences_.size(); ++k) {
            // The headers are written before each run, because the plug-in may have overwritten
            // the output ones with its result in the last block.
            auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(sequences_[k].data());
            const bool isInput = k < atomIn_.size();
            // The size leaves out the atom's own 8-byte header. An input gets 8, the sequence body
            // with no event after it; an output gets its capacity, 1024 * 8 - 8 = 8184.
            sequence->atom.size = isInput ? sizeof(LV2_Atom_Sequence_Body)
                                          : static_cast<uint32_t>(sequences_[k].size() * sizeof(uint64_t)
                                                                  - sizeof(LV2_Atom));
            // A Chunk type marks the output as raw room to write into; the plug-in turns it into a
            // sequence itself.
            sequence->atom.type = urids_.map(isInput ? LV2_ATOM__Sequence : LV2_ATOM__Chunk);
            // Unit 0 means that event times count in frames.
            sequence->body.unit = 0;
            sequence->body.pad = 0;
        }
        lilv_instance_run(instance_, frames);
    }

private:
    // Held by reference, so the table must outlive the instance; it must also be the one whose
    // features the instance was given, or the type ids in the headers would mean something else.
    UridTable& urids_;
    LilvInstance* instance_ = nullptr;
    std::vector<uint32_t> audioIn_, audioOut_, atomIn_, atomOut_;
    std::vector<float> controls_;                 // port index → value
    std::vector<std::vector<uint64_t>> sequences_;  // atom inputs, then outputs
};

// Samples whose bits a processor that touched them would change: full-scale
// and tiny values, denormals, signed zeros, infinities and a NaN.
std::vector<float> awkwardSamples(size_t count, uint32_t seed)
{
    // Seeded by the caller, so that a failing block can be produced again with the same samples.
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> level(-1.0f, 1.0f);
    const float specials[] = {0.0f, -0.0f, 1.0f, -1.0f, std::numeric_limits<float>::denorm_min(),
                              -std::numeric_limits<float>::denorm_min(), 1.0e-30f, 3.9f,
                              std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
    std::vector<float> samples(count);
    // Each run of 97 samples opens with the ten special values and goes on with random ones: in a
    // block of 127, samples 0 to 9 and 97 to 106 are special. Blocks of ten frames or fewer hold
    // nothing but special values.
    for (size_t i = 0; i < count; ++i)
        samples[i] = i % 97 < std::size(specials) ? specials[i % 97] : level(random);
    return samples;
}

// One configuration of the run test. With inPlace set, the outputs are connected to the very
// buffers that hold the input.
struct RunCase {
    double sampleRate;
    bool inPlace;
};

// Adds the parameter to the bundle fixture, so SetUp loads the bundle afresh for each case.
class Lv2Run : public Lv2Bundle, public ::testing::WithParamInterface<RunCase> {};

// Runs all blocks through one instance in turn, so that whatever it keeps from one block could
// show in the next.
TEST_P(Lv2Run, PassesEveryBlockSizeThroughBitForBit)
{
    ASSERT_NE(plugin, nullptr);
    UridTable urids;
    HostFeatures features(urids);
    Instance instance(plugin, world, urids, features, GetParam().sampleRate);
    ASSERT_NE(instance.get(), nullptr);
    ASSERT_EQ(instance.audioInputs(), 2u);
    ASSERT_EQ(instance.audioOutputs(), 2u);

    // Mixes powers of two with odd lengths, reaches the promised maximum, then drops straight to
    // one frame and back to 8192, which would expose buffers sized by the previous block.
    const uint32_t blockFrames[] = {1, 2, 3, 31, 64, 127, 256, 441, 1000, 1024, 4096, 8191, 8192, 1, 8192};
    uint32_t seed = 1;
    for (const uint32_t frames : blockFrames) {
        std::vector<std::vector<float>> expected;
        std::vector<std::vector<float>> in, out;
        for (int c = 0; c < 2; ++c) {
            // A new seed for each channel and block: in the longer blocks, swapped channels or
            // samples left over from an earlier block can't pass for the right ones.
            expected.push_back(awkwardSamples(frames, seed++));
            in.push_back(expected.back());
            // The fill is a value awkwardSamples never produces, so an output sample the plug-in
            // leaves unwritten fails the comparison.
            out.emplace_back(frames, 12345.0f);
        }
        // In place, target is in itself; out is then filled but not used.
        auto& target = GetParam().inPlace ? in : out;
        instance.run({in[0].data(), in[1].data()}, {target[0].data(), target[1].data()}, frames);
        for (int c = 0; c < 2; ++c) {
            // Compares bytes and not floats: a NaN is unequal to itself, and -0.0 equals 0.0, so
            // == would reject a correct NaN and miss a lost sign.
            ASSERT_EQ(std::memcmp(target[c].data(), expected[c].data(), frames * sizeof(float)), 0)
                << "channel " << c << ", block of " << frames << " frames";
            // With separate buffers this proves that the plug-in left its input alone; in place it
            // looks at the same buffer as the check above.
            ASSERT_EQ(std::memcmp(in[c].data(), expected[c].data(), frames * sizeof(float)), 0)
                << "input changed: channel " << c << ", block of " << frames << " frames";
        }
    }
}

// The generator names each case after its rate and buffer use, such as "48000InPlace". The names
// must stay unique, so a new case with the same rate and the same inPlace needs a further part.
INSTANTIATE_TEST_SUITE_P(Rates, Lv2Run,
                         ::testing::Values(RunCase{44100.0, false}, RunCase{48000.0, false},
                                           RunCase{96000.0, false}, RunCase{192000.0, false},
                                           RunCase{48000.0, true}, RunCase{192000.0, true}),
                         [](const auto& info) {
                             // Through int because gtest allows only letters, digits and
                             // underscores in these names; a double would print as "44100.000000".
                             return std::to_string(static_cast<int>(info.param.sampleRate))
                                 + (info.param.inPlace ? "InPlace" : "Separate");
                         });

// --- State -------------------------------------------------------------------

// JUCE's LV2 wrapper stores the processor's state block as text in its own
// base-64 form: the byte count, a dot, then six bits a character, lowest
// bits first, from the alphabet below.
constexpr char juceBase64Alphabet[] = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";

// Returns nullopt without a dot, without a count before it, or on a character outside the
// alphabet. "1.AA" gives one byte: each 'A' has the value 1, so the first sets bit 0 and the
// second bit 6, which makes 0x41, the letter "A".
std::optional<std::string> decodeJuceBase64(std::string_view text)
{
    // The first dot ends the count. Later ones are data, since the dot is also the alphabet's
    // character for 0.
    const auto dot = text.find('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    const size_t size = std::stoul(std::string(text.substr(0, dot)));
    // Starts as all zero bits, so the loop only has to set the ones; text that ends early leaves
    // the rest of the bytes zero.
    std::string bytes(size, '\0');
    size_t bit = 0;
    for (const char c : text.substr(dot + 1)) {
        // Must come before the search: strchr also finds the terminating null of the alphabet and
        // would yield the value 64.
        if (c == '\0')
            break;
        const char* found = std::strchr(juceBase64Alphabet, c);
        if (found == nullptr)
            return std::nullopt;
        const auto value = static_cast<unsigned>(found - juceBase64Alphabet);
        // The last character can reach past the end, as six bits don't divide evenly into bytes.
        // For one byte, bits 8 to 11 of the second character are dropped by the size check.
        for (int b = 0; b < 6; ++b, ++bit)
            if (bit < size * 8 && (value >> b & 1u) != 0)
                bytes[bit / 8] = static_cast<char>(bytes[bit / 8] | (1 << (bit % 8)));
    }
    return bytes;
}

// The inverse of decodeJuceBase64. The byte "A" (0x41) becomes "1.AA": bits 0 to 5 give 1, bits 6
// and 7 give 1 again. Empty input becomes "0.".
std::string encodeJuceBase64(std::string_view bytes)
{
    std::string text = std::to_string(bytes.size()) + ".";
    const size_t bits = bytes.size() * 8;
    for (size_t bit = 0; bit < bits; bit += 6) {
        unsigned value = 0;
        // Gathers up to six bits, the lowest first; where the input ends early, the missing high
        // bits stay 0. The cast to unsigned char keeps bytes above 127 from being sign-extended.
        for (int b = 0; b < 6 && bit + b < bits; ++b)
            value |= ((static_cast<unsigned char>(bytes[(bit + b) / 8]) >> ((bit + b) % 8)) & 1u) << b;
        text += juceBase64Alphabet[value];
    }
    return text;
}

// The properties an instance stored through its state interface.
struct StoredState {
    std::map<std::string, std::string> values;  // key URI → value bytes
    std::map<std::string, std::string> types;   // key URI → type URI
};

// Plays the host's part in saving: the plug-in calls the store function once for each property,
// and the numeric key and type are turned back into URIs. Without a state interface the result is
// empty, which stateBlock rejects.
StoredState saveState(LilvInstance* instance, UridTable& urids, const HostFeatures& features)
{
    // The store callback is a plain C function pointer and can't capture anything, so the table
    // and the result travel through its handle.
    struct Context {
        UridTable* urids;
        StoredState state;
    } context{&urids, {}};
    const auto* interface = static_cast<const LV2_State_Interface*>(
        lilv_instance_get_extension_data(instance, LV2_STATE__interface));
    if (interface == nullptr)
        return {};
    interface->save(
        lilv_instance_get_handle(instance),
        [](LV2_State_Handle handle, uint32_t key, const void* value, size_t size, uint32_t type, uint32_t) {
            auto& self = *static_cast<Context*>(handle);
            // Copies the bytes at once, since the plug-in's pointer need only be valid during the
            // call. The explicit size keeps null bytes in the value.
            self.state.values[self.urids->unmap(key)] = std::string(static_cast<const char*>(value), size);
            self.state.types[self.urids->unmap(key)] = self.urids->unmap(type);
            return LV2_STATE_SUCCESS;
        },
        &context, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features.list());
    return context.state;
}

// The one property a state holds: the JSON block, decoded.
std::optional<std::string> stateBlock(const StoredState& state)
{
    // The size check comes first, so begin() is never dereferenced on an empty state.
    if (state.values.size() != 1 || state.types.begin()->second != LV2_ATOM__String)
        return std::nullopt;
    std::string text = state.values.begin()->second;
    // A stored LV2 string counts its terminating null in its size; it is removed here so that only
    // the text is decoded.
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    return decodeJuceBase64(text);
}

// Takes changed settings through two routes: a restore callback written here into the first
// instance, then lilv's own save, Turtle text and restore into a second one. Each time the plug-in
// is asked to save again, since its stored state is the only view of its settings this test has.
TEST_F(Lv2Bundle, StateIsTheJsonBlockAndReachesAFreshInstanceThroughAHostFile)
{
    ASSERT_NE(plugin, nullptr);
    UridTable urids;
    HostFeatures features(urids);

    // A fresh instance stores the library's block of a fresh session.
    Instance first(plugin, world, urids, features, 48000.0);
    ASSERT_NE(first.get(), nullptr);
    const StoredState fresh = saveState(first.get(), urids, features);
    const auto freshBlock = stateBlock(fresh);
    ASSERT_TRUE(freshBlock.has_value()) << "state holds " << fresh.values.size() << " properties";
    const auto freshState = decodePersistedState(*freshBlock);
    ASSERT_TRUE(freshState.has_value()) << *freshBlock;

    // Settings no fresh session has, handed to the first instance as a host
    // restoring a project would.
    PersistedState changed = *freshState;
    // Flipped and not set to a fixed value, so that it differs from the fresh state whatever the
    // default is.
    changed.rmsMode = !changed.rmsMode;
    changed.uiScale = 1.5;
    const auto changedBlock = encodePersistedState(changed);
    ASSERT_TRUE(changedBlock.has_value());
    {
        struct Context {
            // The key is the one the plug-in itself used when saving, so this test needs no
            // spelling of its own for it. Both ids start at 0 and are looked up just below.
            std::string key, value;
            LV2_URID keyUrid, stringType;
        } context{fresh.values.begin()->first, encodeJuceBase64(*changedBlock), 0, 0};
        context.keyUrid = urids.map(context.key.c_str());
        context.stringType = urids.map(LV2_ATOM__String);
        const auto* interface = static_cast<const LV2_State_Interface*>(
            lilv_instance_get_extension_data(first.get(), LV2_STATE__interface));
        ASSERT_NE(interface, nullptr);
        const auto status = interface->restore(
            lilv_instance_get_handle(first.get()),
            [](LV2_State_Handle handle, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags) -> const void* {
                auto& self = *static_cast<Context*>(handle);
                // Null tells the plug-in that nothing is stored under that key.
                if (key != self.keyUrid)
                    return nullptr;
                *size = self.value.size() + 1;
                *type = self.stringType;
                *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
                // The text lives in context, which outlasts the restore call. The size given above
                // includes the terminating null, as for any LV2 string.
                return self.value.c_str();
            },
            &context, 0, features.list());
        ASSERT_EQ(status, LV2_STATE_SUCCESS);
    }
    const auto firstBlock = stateBlock(saveState(first.get(), urids, features));
    ASSERT_TRUE(firstBlock.has_value());
    // Compares decoded settings and not text, so the order or spacing of the JSON doesn't matter.
    EXPECT_EQ(decodePersistedState(*firstBlock), changed);

    // Saved by lilv as a host saves it (Turtle text), read back, and restored
    // into an instance that never saw it, at another rate.
    LilvState* saved = lilv_state_new_from_instance(plugin, first.get(), urids.mapFeature(), nullptr, nullptr,
                                                    nullptr, nullptr, nullptr, nullptr,
                                                    LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features.list());
    ASSERT_NE(saved, nullptr);
    // Everything passes through this string: the saved state is freed right after, and the loaded
    // one is built from the text alone.
    char* turtle = lilv_state_to_string(world, urids.mapFeature(), urids.unmapFeature(), saved,
                                        "urn:zorva:test-state", nullptr);
    lilv_state_free(saved);
    ASSERT_NE(turtle, nullptr);
    LilvState* loaded = lilv_state_new_from_string(world, urids.mapFeature(), turtle);
    lilv_free(turtle);
    ASSERT_NE(loaded, nullptr);

    Instance second(plugin, world, urids, features, 96000.0);
    ASSERT_NE(second.get(), nullptr);
    // The null setter means that no port values are restored, only the properties that go through
    // the plug-in's state interface.
    lilv_state_restore(loaded, second.get(), nullptr, nullptr, 0, features.list());
    lilv_state_free(loaded);
    const auto secondBlock = stateBlock(saveState(second.get(), urids, features));
    ASSERT_TRUE(secondBlock.has_value());
    EXPECT_EQ(decodePersistedState(*secondBlock), changed);
}

// Feeds four unusable values to one instance in turn and compares its saved state with the first
// save after each. The restore status is not checked; what counts is that the settings stay the
// same.
TEST_F(Lv2Bundle, AStateThatIsNoBlockOfOursLeavesTheInstanceAsItWas)
{
    ASSERT_NE(plugin, nullptr);
    UridTable urids;
    HostFeatures features(urids);
    Instance instance(plugin, world, urids, features, 44100.0);
    ASSERT_NE(instance.get(), nullptr);
    const StoredState before = saveState(instance.get(), urids, features);
    ASSERT_TRUE(stateBlock(before).has_value());

    struct Case {
        const char* what;
        std::string value;
    };
    // The first two are well-formed base-64 around unusable content, the other two already lack
    // the count and dot. Each gets to a different point before it can be refused.
    const Case cases[] = {
        {"not JSON", encodeJuceBase64("not json at all")},
        {"JSON of another shape", encodeJuceBase64("{\"version\":1}")},
        {"no base-64 at all", "garbage without a dot"},
        {"empty", ""},
    };
    const auto* interface = static_cast<const LV2_State_Interface*>(
        lilv_instance_get_extension_data(instance.get(), LV2_STATE__interface));
    ASSERT_NE(interface, nullptr);
    for (const Case& c : cases) {
        struct Context {
            const std::string* value;
            LV2_URID key, stringType;
        } context{&c.value, urids.map(before.values.begin()->first.c_str()), urids.map(LV2_ATOM__String)};
        interface->restore(
            lilv_instance_get_handle(instance.get()),
            [](LV2_State_Handle handle, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags) -> const void* {
                auto& self = *static_cast<Context*>(handle);
                // Answers only for the key the instance saved under, so the bad value arrives
                // exactly where a good one would.
                if (key != self.key)
                    return nullptr;
                *size = self.value->size() + 1;
                *type = self.stringType;
                *flags = LV2_STATE_IS_POD;
                return self.value->c_str();
            },
            &context, 0, features.list());
        // The comparison is with the state from before the first case, so damage done by one case
        // can't become the baseline of the next.
        EXPECT_EQ(stateBlock(saveState(instance.get(), urids, features)), stateBlock(before)) << c.what;
    }
}


// --- The UI at a host's display scale ----------------------------------------

// The sizes of a window's deepest descendant: the library's window, at the
// bottom of the plug-in's.
std::pair<int, int> deepestSize(Display* display, Window window)
{
    // Follows the last child at each level, which is the topmost, as XQueryTree lists children
    // from the bottom of the stack up. A window without children ends the walk and is the one
    // measured; a failed query gives 0 x 0.
    for (;;) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, window, &root, &parent, &children, &count) == 0)
            return {0, 0};
        const Window next = count > 0 ? children[count - 1] : 0;
        // The list is allocated by Xlib and has to be freed at each level; the child's id is taken
        // from it before that.
        if (children != nullptr)
            XFree(children);
        if (next == 0)
            break;
        window = next;
    }
    // Zeroed so that a failed query reads as 0 x 0, which matches no expected size.
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    return {attributes.width, attributes.height};
}

// The X11 UI as a host embeds it: in a window of the host's, with access to
// the instance, the host's display scale among the options and its idle
// calls running the UI. At a scale of 2 the UI asks for twice the editor's
// points and the library's window covers them: its page is drawn at 2 pixels
// a point, not left at 1000 × 720 in a corner. A resize by the host reaches
// the library's window too.
TEST_F(Lv2Bundle, TheUiFillsThePixelsOfTheHostsDisplayScaleAndFollowsItsResizes)
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        GTEST_SKIP() << "no X display";
    ASSERT_NE(plugin, nullptr);
    UridTable urids;
    HostFeatures features(urids);
    // One processor instance serves both scales; the UI is created and cleaned up anew for each.
    Instance instance(plugin, world, urids, features, 48000);
    ASSERT_NE(instance.get(), nullptr);

    // The binary's name is spelled out here and must follow the name the build gives it.
    const std::string binary = std::string(ZORVA_TEST_LV2_BUNDLE) + "/Zorvane Meter.so";
    void* module = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    const auto descriptorOf = reinterpret_cast<LV2UI_DescriptorFunction>(dlsym(module, "lv2ui_descriptor"));
    ASSERT_NE(descriptorOf, nullptr);
    const LV2UI_Descriptor* descriptor = descriptorOf(0);
    ASSERT_NE(descriptor, nullptr);
    // The UI runs no event loop of its own in this host, so without the idle interface the loops
    // below could not drive it.
    const auto* idle = static_cast<const LV2UI_Idle_Interface*>(descriptor->extension_data(LV2_UI__idleInterface));
    ASSERT_NE(idle, nullptr);

    for (const float scale : {2.0f, 1.0f}) {
        SCOPED_TRACE(scale);
        // The host window's own size equals none of the sizes waited for below, so deepestSize
        // can't report success while the UI has not yet put a window inside it.
        const Window host = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 2400, 1800, 0, 0, 0);
        XMapWindow(display, host);
        // Sends the requests and waits for the server, so that the window exists before the UI
        // names it as its parent.
        XSync(display, False);

        // The options array points at this variable, so it has to live as long as the UI may read
        // the option.
        float scaleFactor = scale;
        LV2_Options_Option options[] = {
            {LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_UI__scaleFactor), sizeof(float), urids.map(LV2_ATOM__Float),
             &scaleFactor},
            {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
        };
        // What the UI last asked the host for; a width of 0 means that it has asked for nothing
        // since the last reset.
        struct Requested {
            int width = 0, height = 0;
        } requested;
        // The UI calls this to ask for a size. It is only recorded, and 0 reports success; the
        // host window itself is not resized.
        LV2UI_Resize resize{&requested, [](LV2UI_Feature_Handle handle, int width, int height) {
                                auto* r = static_cast<Requested*>(handle);
                                r->width = width, r->height = height;
                                return 0;
                            }};
        LV2_Feature mapFeature{LV2_URID__map, urids.mapFeature()};
        // Hands the UI the processor's own handle, which ties it to this process and to the
        // instance's lifetime: the instance must outlive the UI.
        LV2_Feature instanceAccess{LV2_INSTANCE_ACCESS_URI, lilv_instance_get_handle(instance.get())};
        // The LV2 parent feature carries the X window id itself in the data pointer, not the
        // address of a variable.
        LV2_Feature parentFeature{LV2_UI__parent, reinterpret_cast<void*>(static_cast<uintptr_t>(host))};
        LV2_Feature optionsFeature{LV2_OPTIONS__options, options};
        LV2_Feature resizeFeature{LV2_UI__resize, &resize};
        const LV2_Feature* list[] = {&mapFeature, &instanceAccess, &parentFeature, &optionsFeature, &resizeFeature,
                                     nullptr};
        LV2UI_Widget widget = nullptr;
        LV2UI_Handle ui = descriptor->instantiate(
            descriptor, pluginUri, ZORVA_TEST_LV2_BUNDLE, [](LV2UI_Controller, uint32_t, uint32_t, uint32_t, const void*) {},
            nullptr, &widget, list);
        ASSERT_NE(ui, nullptr);

        // At scale 2 this is 2000 x 1440, at scale 1 it is 1000 x 720.
        const std::pair<int, int> pixels{int(std::lround(1000 * scale)), int(std::lround(720 * scale))};
        std::pair<int, int> shown;
        // Window changes arrive asynchronously, so this polls: up to 500 rounds of 10 ms, about
        // five seconds, leaving as soon as the size is right.
        for (int i = 0; i < 500 && shown != pixels; ++i) {
            idle->idle(ui);
            usleep(10000);
            shown = deepestSize(display, host);
        }
        EXPECT_EQ(shown, pixels) << shown.first << " x " << shown.second;
        // The size asked of the host is checked apart from the window's size, as either could be
        // right without the other.
        EXPECT_EQ(std::make_pair(requested.width, requested.height), pixels);

        // The host resizes the UI (its window was resized): the library's
        // window follows, in the host's pixels. The editor takes the size of
        // its scale again when the library reports that scale, once its view
        // is on screen; a host keeps its own size then, and says so again.
        const auto* hostResize = static_cast<const LV2UI_Resize*>(descriptor->extension_data(LV2_UI__resize));
        ASSERT_NE(hostResize, nullptr);
        const std::pair<int, int> resized{int(std::lround(1234 * scale)), int(std::lround(888 * scale))};
        // Cleared before the resize so that a width other than 0 in the loop can only come from a
        // new request by the UI.
        requested = {};
        hostResize->ui_resize(ui, resized.first, resized.second);
        for (int i = 0; i < 500 && shown != resized; ++i) {
            idle->idle(ui);
            usleep(10000);
            // The UI has asked for a size of its own again. The request is cleared and the host's
            // size repeated, as a host that keeps its window size would do; otherwise the wait
            // could end on the editor's size.
            if (requested.width != 0) {
                requested = {};
                hostResize->ui_resize(ui, resized.first, resized.second);
            }
            shown = deepestSize(display, host);
        }
        EXPECT_EQ(shown, resized) << "after the host's resize: " << shown.first << " x " << shown.second;

        // The UI goes before its parent: destroying the host window first would destroy the UI's
        // windows inside it while the UI still uses them.
        descriptor->cleanup(ui);
        XDestroyWindow(display, host);
        XSync(display, False);
    }
    XCloseDisplay(display);
}

}  // namespace
}  // namespace zorva
