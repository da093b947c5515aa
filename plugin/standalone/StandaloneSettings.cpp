#include "plugin/standalone/StandaloneSettings.h"

namespace zorva {

juce::File StandaloneSettings::file() {
    // XDG: a relative XDG_CONFIG_HOME is invalid and ignored.
    juce::String base = juce::SystemStats::getEnvironmentVariable("XDG_CONFIG_HOME", {});
    if (!juce::File::isAbsolutePath(base))
        base = juce::SystemStats::getEnvironmentVariable("HOME", {}) + "/.config";
    return juce::File(base).getChildFile("zorvane-meter").getChildFile("standalone.json");
}

StandaloneSettings StandaloneSettings::load() {
    StandaloneSettings settings;
    const juce::var root = juce::JSON::parse(file());
    if (!root.isObject()) return settings;
    if (const auto* inputs = root["inputs"].getArray()) {
        for (const auto& sources : *inputs) {
            std::vector<std::string> names;
            if (const auto* list = sources.getArray())
                for (const auto& name : *list)
                    if (name.isString()) names.push_back(name.toString().toStdString());
            settings.inputs.push_back(std::move(names));
        }
    }
    if (root["state"].isString()) settings.state.fromBase64Encoding(root["state"].toString());
    const juce::var window = root["window"];
    if (window.isObject() && window["width"].isInt() && window["height"].isInt()) {
        settings.windowWidth = int(window["width"]);
        settings.windowHeight = int(window["height"]);
    }
    return settings;
}

bool StandaloneSettings::save() const {
    auto* root = new juce::DynamicObject();
    juce::Array<juce::var> inputList;
    for (const auto& sources : inputs) {
        juce::Array<juce::var> names;
        for (const auto& name : sources) names.add(juce::String(name));
        inputList.add(names);
    }
    root->setProperty("inputs", inputList);
    if (state.getSize() > 0) root->setProperty("state", state.toBase64Encoding());
    if (windowWidth > 0 && windowHeight > 0) {
        auto* window = new juce::DynamicObject();
        window->setProperty("width", windowWidth);
        window->setProperty("height", windowHeight);
        root->setProperty("window", juce::var(window));
    }
    const juce::File target = file();
    if (!target.getParentDirectory().createDirectory()) return false;
    return target.replaceWithText(juce::JSON::toString(juce::var(root)) + "\n");
}

}  // namespace zorva
