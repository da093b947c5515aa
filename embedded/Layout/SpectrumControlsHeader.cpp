#include "embedded/Layout/SpectrumControlsHeader.h"

#include <algorithm>

#include "platform/ui/Frame.h"
#include "platform/ui/Stack.h"

namespace zorva {

using namespace ui;

std::string SpectrumControlsHeader::shortLabel(SpectrumResolution resolution) {
    if (resolution == SpectrumResolution::linear) return "lin";
    return std::string(rawValue(resolution));
}

int SpectrumControlsHeader::segmentOf(const std::string& resolutionRaw) {
    const auto parsed = spectrumResolutionFromRawValue(resolutionRaw);
    if (!parsed) return -1;
    for (std::size_t i = 0; i < allSpectrumResolutions.size(); ++i)
        if (allSpectrumResolutions[i] == *parsed) return int(i);
    return -1;
}

int SpectrumControlsHeader::segmentOf(SpectrumScale scale) {
    return int(std::find(allSpectrumScales.begin(), allSpectrumScales.end(), scale) - allSpectrumScales.begin());
}

SpectrumControlsHeader::SpectrumControlsHeader(Binding<bool> rmsMode, Binding<std::string> resolutionRaw,
                                               Binding<SpectrumScale> scale) {
    std::vector<std::string> titles;
    for (SpectrumResolution r : allSpectrumResolutions) titles.push_back(shortLabel(r));
    resolution_ = make<SegmentedPicker>(
        std::move(titles),
        Binding<int>{[resolutionRaw] { return resolutionRaw.get ? segmentOf(resolutionRaw.get()) : -1; },
                     [resolutionRaw](const int& segment) {
                         if (segment < 0 || segment >= int(allSpectrumResolutions.size()) || !resolutionRaw.set) return;
                         resolutionRaw.set(std::string(rawValue(allSpectrumResolutions[std::size_t(segment)])));
                     }});
    mode_ = make<SegmentedPicker>(std::vector<std::string>{"INST", "RMS"},
                                  Binding<int>{[rmsMode] { return rmsMode.get && rmsMode.get() ? 1 : 0; },
                                               [rmsMode](const int& segment) {
                                                   if (rmsMode.set) rmsMode.set(segment == 1);
                                               }});
    std::vector<std::string> scales;
    for (SpectrumScale s : allSpectrumScales) scales.emplace_back(toText(s));
    scale_ = make<SegmentedPicker>(
        std::move(scales),
        Binding<int>{[scale] { return scale.get ? segmentOf(scale.get()) : -1; },
                     [scale](const int& segment) {
                         if (segment < 0 || segment >= int(allSpectrumScales.size()) || !scale.set) return;
                         scale.set(allSpectrumScales[std::size_t(segment)]);
                     }});
    addChild(hstack(kSpacing, VerticalAlignment::center, {
        ui::frame(resolution_, FrameSpec().setMaxWidth(kResolutionMaxWidth)),
        ui::frame(mode_, FrameSpec::fixedWidth(kModeWidth)),
        ui::frame(scale_, FrameSpec::fixedWidth(kScaleWidth)),
    }));
}

void SpectrumControlsHeader::refresh() {
    resolution_->setNeedsDisplay();
    mode_->setNeedsDisplay();
    scale_->setNeedsDisplay();
}

}  // namespace zorva
