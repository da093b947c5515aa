#include "embedded/Spectrum/SpectrumSnapshotView.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>

#include "embedded/Spectrum/SpectrogramEngine.h"
#include "embedded/Spectrum/SpectrumPlotRaster.h"
#include "platform/ui/Button.h"
#include "platform/ui/Frame.h"
#include "platform/ui/Layered.h"
#include "platform/ui/Padding.h"
#include "platform/ui/ShapeView.h"
#include "platform/ui/Stack.h"
#include "platform/ui/SymbolIcon.h"

namespace zorva {

using namespace ui;

namespace {

constexpr float kMissing = -std::numeric_limits<float>::infinity();
// The plot is marked for redrawing when something in it moved by this much.
constexpr double kRedrawTolerancePt = 1.0 / 64.0;
// A frequency label of a fine resolution marks a whole octave.
constexpr double kOctaveLabelTolerance = 0.005;

const std::optional<std::vector<float>> kAbsent;

std::string format(const char* pattern, double value) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}

// The close button's hit area is the circle it draws in.
class CircleButton : public Button {
public:
    using Button::Button;
    View* hitTest(Point local) override {
        if (!allowsHitTesting()) return nullptr;
        const double r = std::min(size().width, size().height) / 2;
        return std::hypot(local.x - size().width / 2, local.y - size().height / 2) <= r ? this : nullptr;
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// The layers

// The grid and every label: one image per size, scale and content.
class SpectrumGridLayer : public View {
public:
    explicit SpectrumGridLayer(SpectrumSnapshotView& owner) : owner_(owner) {}
    Size measure(const ProposedSize& proposal) override { return proposal.replacingUnspecified({10, 10}); }
    // Labels centred on the top and bottom lines reach past the view.
    Rect drawingBounds() const override { return bounds().inset(0, -owner_.params_.fontSize); }
    void draw(Canvas& canvas) override {
        owner_.gridCache_.paint(canvas, drawingBounds(), [&](Canvas& c) {
            owner_.drawGrid(c, size());
            owner_.drawFrequencyLabels(c, size());
        });
    }

private:
    SpectrumSnapshotView& owner_;
};

// The spectrum itself, over the plot rectangle: what a tick redraws.
class SpectrumPlotLayer : public View {
public:
    explicit SpectrumPlotLayer(SpectrumSnapshotView& owner) : owner_(owner) {}
    // Peak markers sit 3 above their level, strokes reach half their width out.
    Rect drawingBounds() const override {
        return bounds().inset(-2, -(SpectrumSnapshotView::kPeakMarkerLift + 2));
    }
    void draw(Canvas& canvas) override {
        canvas.translate(-frame().x, -frame().y);
        owner_.paintPlot(canvas, owner_.plot_);
    }

private:
    SpectrumSnapshotView& owner_;
};

// The timeline's content: the grid behind the plot.
class SpectrumCanvasLayers : public View {
public:
    explicit SpectrumCanvasLayers(SpectrumSnapshotView& owner) : owner_(owner) {}
    Size measure(const ProposedSize& proposal) override { return proposal.replacingUnspecified({10, 10}); }

protected:
    void layoutChildren(Size size) override {
        owner_.grid_->place(Rect::fromSize(size));
        owner_.plotLayer_->place(owner_.layoutFor(size).plotRect());
    }

private:
    SpectrumSnapshotView& owner_;
};

// Takes the pointer over the whole view.
class SpectrumPointerLayer : public View {
public:
    explicit SpectrumPointerLayer(SpectrumSnapshotView& owner) : owner_(owner) {}
    Size measure(const ProposedSize& proposal) override { return proposal.replacingUnspecified({10, 10}); }
    void draw(Canvas&) override {}
    bool acceptsPointer() const override { return true; }
    void pointerEvent(const PointerEvent& event) override { owner_.handlePointer(event); }

private:
    SpectrumSnapshotView& owner_;
};

// The cursor line, the read-out box and the close button, while the cursor is set.
class SpectrumCursorOverlay : public View {
public:
    explicit SpectrumCursorOverlay(SpectrumSnapshotView& owner) : owner_(owner) {}
    Size measure(const ProposedSize& proposal) override { return proposal.replacingUnspecified({10, 10}); }
    Rect drawingBounds() const override { return bounds().inset(-2, -(SpectrumSnapshotView::kTopPad + 12)); }
    void draw(Canvas& canvas) override {
        if (owner_.showsCursor()) drawChildren(canvas);
    }
    View* hitTest(Point local) override { return owner_.showsCursor() ? View::hitTest(local) : nullptr; }

protected:
    void layoutChildren(Size) override { owner_.placeCursorOverlay(); }

private:
    SpectrumSnapshotView& owner_;
};

// ---------------------------------------------------------------------------
// SpectrumSnapshotView

SpectrumSnapshotView::SpectrumSnapshotView() {
    noData_.assign(kNoDataValues, params_.dbFloor - kNoDataBelowFloorDB);

    grid_ = make<SpectrumGridLayer>(*this);
    plotLayer_ = make<SpectrumPlotLayer>(*this);
    canvas_ = make<SpectrumCanvasLayers>(*this);
    canvas_->addChild(grid_);
    canvas_->addChild(plotLayer_);
    timeline_ = make<AdaptiveTimelineView>(canvas_, [this](double date) { tick(date); },
                                           AdaptiveTimelineView::Redraw::marked);
    pointerLayer_ = make<SpectrumPointerLayer>(*this);

    auto line = make<ShapeView>(Shape::rectangle(), Paint(kCursorLineColor));
    line->setAllowsHitTesting(false);
    cursorLine_ = line;

    const double textWidth = kReadoutWidth - 2 * 8;
    readoutHz_ = text(cursorHzLabel(1000), TextStyle::system(kReadoutHzSize, FontWeight::semibold).withMonospacedDigits());
    readoutDb_ = text(dbLabel(-160), TextStyle::system(kReadoutDbSize, FontWeight::regular, Color::white(0.75))
                                          .withMonospacedDigits());
    // Fixed widths: a new read-out redraws the box, never lays the window out.
    readoutHz_->setFixedWidth(textWidth);
    readoutDb_->setFixedWidth(textWidth);
    auto boxFace = make<ShapeView>(Shape::roundedRectangle(kReadoutCornerRadius), Paint(kReadoutFill));
    boxFace->setStroke(kReadoutBorder, StrokeStyle::ofWidth(1), true);
    readoutBox_ = background(ui::frame(padding(vstack(1, HorizontalAlignment::center, {readoutHz_, readoutDb_}),
                                               Insets{4, 8, 4, 8}),
                                       FrameSpec::fixedWidth(kReadoutWidth)),
                             boxFace);
    readoutBox_->setAllowsHitTesting(false);

    auto icon = make<SymbolIcon>(Symbol::xmarkCircleFill, kCloseIconSize, kCloseGlyphColor, kCloseDiscColor);
    closeButton_ = make<CircleButton>(padding(icon, kCloseIconPadding), [this] { setCursorX(std::nullopt); },
                                      Button::Style::plain);

    overlay_ = make<SpectrumCursorOverlay>(*this);
    overlay_->addChild(cursorLine_);
    overlay_->addChild(readoutBox_);
    overlay_->addChild(closeButton_);

    addChild(timeline_);
    addChild(pointerLayer_);
    addChild(overlay_);
}

SpectrumSnapshotView::~SpectrumSnapshotView() = default;

// --- Inputs

void SpectrumSnapshotView::setBins(const std::optional<std::vector<float>>& bins) {
    const bool shown = showsCursor();
    bins_ = bins;
    if (!params_.rmsMode && !drawsBandLevels()) cursorSourceChanged(shown);
}

void SpectrumSnapshotView::setRmsBins(const std::optional<std::vector<float>>& rmsBins) {
    const bool shown = showsCursor();
    rmsBins_ = rmsBins;
    if (params_.rmsMode && !drawsBandLevels()) cursorSourceChanged(shown);
}

void SpectrumSnapshotView::setBandLevels(const std::optional<SpectrumAnalyzerStore::BandLevels>& levels) {
    const bool shown = showsCursor();
    bandSource_ = levels;
    matchBandLevels();
    if (drawsBandLevels()) cursorSourceChanged(shown);
}

void SpectrumSnapshotView::matchBandLevels() {
    bandBins_.reset(), bandRms_.reset(), bandPeaks_.reset();
    if (!bandSource_ || !bandSource_->bands || !drawsBandLevels()) return;
    const std::size_t count = bandSource_->bands->size();
    if (bandSource_->levels.size() != count || bandSource_->peaks.size() != count || bandSource_->rms.size() != count)
        return;
    // Levels of other bands (another resolution or rate, still in flight)
    // would stand at the wrong places.
    if (*bandSource_->bands != drawnBands()) return;
    bandBins_ = bandSource_->levels;
    bandRms_ = bandSource_->rms;
    bandPeaks_ = bandSource_->peaks;
}

void SpectrumSnapshotView::cursorSourceChanged(bool wasShown) {
    refreshReadout();
    if (showsCursor() == wasShown) return;
    placeCursorOverlay();
    overlay_->setNeedsDisplay();
}

void SpectrumSnapshotView::setPeakBins(const std::optional<std::vector<float>>& peakBins) { peakBins_ = peakBins; }

void SpectrumSnapshotView::setParameters(const Parameters& parameters) {
    if (parameters == params_) return;
    const bool shown = showsCursor();
    const Parameters old = params_;
    params_ = parameters;

    // Bins of another rate stand for other frequencies: start again from
    // what the new rate brings.
    if (old.nyquistHz != params_.nyquistHz) {
        barSmoother_.reset();
        peakSmoother_.reset();
    }
    // No peaks in RMS mode; back in instantaneous mode they restart from
    // the store's current ones.
    if (params_.rmsMode) peakSmoother_.reset();
    if (old.dbFloor != params_.dbFloor) noData_.assign(kNoDataValues, params_.dbFloor - kNoDataBelowFloorDB);
    if (old.scale != params_.scale || old.resolutionRaw != params_.resolutionRaw || old.minFreq != params_.minFreq ||
        old.maxFreq != params_.maxFreq)
        matchBandLevels();

    const bool gridChanged = old.fontSize != params_.fontSize || old.dbFloor != params_.dbFloor ||
                             old.minFreq != params_.minFreq || old.maxFreq != params_.maxFreq ||
                             old.resolutionRaw != params_.resolutionRaw;
    if (gridChanged) {
        gridCache_.invalidate();
        grid_->setNeedsDisplay();
    }
    if (old.fontSize != params_.fontSize) {
        // The label band, and so the plot, changes height.
        grid_->setNeedsDisplay();
        place(frame());
        setNeedsDisplay();
        return;
    }
    refreshPlot();
    refreshReadout();
    if (showsCursor() || shown) {
        placeCursorOverlay();
        overlay_->setNeedsDisplay();
    }
}

SpectrumResolution SpectrumSnapshotView::resolution() const {
    return spectrumResolutionFromRawValue(params_.resolutionRaw).value_or(SpectrumResolution::thirdOctave);
}

bool SpectrumSnapshotView::drawsCurve() const { return resolution() == SpectrumResolution::linear; }

std::vector<SpectrumBand> SpectrumSnapshotView::drawnBands() const {
    return bands(resolution(), params_.minFreq, params_.maxFreq);
}

bool SpectrumSnapshotView::drawsBandLevels() const { return params_.scale == SpectrumScale::dbfs && !drawsCurve(); }

const std::optional<std::vector<float>>& SpectrumSnapshotView::target() const {
    if (drawsBandLevels()) return params_.rmsMode ? bandRms_ : bandBins_;
    return params_.rmsMode ? rmsBins_ : bins_;
}

const std::optional<std::vector<float>>& SpectrumSnapshotView::peakTarget() const {
    if (params_.rmsMode) return kAbsent;
    return drawsBandLevels() ? bandPeaks_ : peakBins_;
}

float SpectrumSnapshotView::binLevel(float v, float tiltDB) const {
    return params_.scale == SpectrumScale::dbfs ? v - SpectrogramEngine::kFullScaleSineOnBinDB : v + tiltDB;
}

std::span<const float> SpectrumSnapshotView::fallFloors(std::size_t n) {
    const Parameters& p = params_;
    const FallFloorKey key{n, drawsBandLevels(), p.scale, p.nyquistHz, p.slope, p.dbFloor};
    if (key == fallFloorKey_ && fallFloors_.size() == n) return fallFloors_;
    fallFloorKey_ = key;
    fallFloors_.resize(n);
    const float lowest = p.dbFloor - kFallBelowFloorDB;
    if (key.bandValues) {
        std::fill(fallFloors_.begin(), fallFloors_.end(), lowest);
        return fallFloors_;
    }
    // A bin falls no lower than what is drawn 12 dB below the floor at its
    // frequency; bin 0 is never drawn.
    const double binHz = n ? p.nyquistHz / double(n) : 0;
    for (std::size_t j = 0; j < n; ++j)
        fallFloors_[j] = j == 0 ? -std::numeric_limits<float>::infinity()
                                : lowest - binLevel(0.0f, tilt(binHz * double(j)));
    return fallFloors_;
}

// --- Ticks

void SpectrumSnapshotView::tick(double t) {
    const float alpha = params_.smoothingAlphaPerFFTFrame;
    const auto& goal = target();
    barSmoother_.update(goal, t, alpha, fallFloors(goal ? goal->size() : 0));
    const auto& peaks = peakTarget();
    peakSmoother_.update(peaks, t, alpha, fallFloors(peaks ? peaks->size() : 0));
    refreshPlot();
}

const std::vector<float>& SpectrumSnapshotView::displayed() const {
    if (barSmoother_.smoothed) return *barSmoother_.smoothed;
    if (target()) return *target();
    return noData_;
}

const std::vector<float>* SpectrumSnapshotView::displayedPeak() const {
    if (params_.rmsMode || !peakSmoother_.smoothed) return nullptr;
    return &*peakSmoother_.smoothed;
}

void SpectrumSnapshotView::refreshPlot() {
    plotFor(displayed(), displayedPeak(), layout_.plotW, layout_.plotH, plot_);
    if (!plot_.differsFrom(drawnPlot_, kRedrawTolerancePt)) return;
    drawnPlot_ = plot_;
    ++plotRedraws_;
    plotLayer_->setNeedsDisplay();
}

bool SpectrumSnapshotView::Plot::differsFrom(const Plot& other, double tolerance) const {
    if (curve != other.curve || plotTop != other.plotTop || plotBottom != other.plotBottom ||
        barWidth != other.barWidth || barX != other.barX || barTop.size() != other.barTop.size() ||
        peakX != other.peakX || peakTop.size() != other.peakTop.size() || curveY.size() != other.curveY.size() ||
        peakY.size() != other.peakY.size() || peakShown != other.peakShown)
        return true;
    const auto moved = [tolerance](const std::vector<double>& a, const std::vector<double>& b) {
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!(std::abs(a[i] - b[i]) < tolerance)) return true;
        return false;
    };
    return moved(barTop, other.barTop) || moved(peakTop, other.peakTop) || moved(curveY, other.curveY) ||
           moved(peakY, other.peakY);
}

// --- Layout

Size SpectrumSnapshotView::measure(const ProposedSize& proposal) { return proposal.replacingUnspecified({400, 240}); }

SpectrumSnapshotView::Layout SpectrumSnapshotView::layoutFor(Size size) const {
    Layout l;
    l.size = size;
    l.plotW = std::max(size.width - kLeftPad - kRightPad, 1.0);
    l.labelBand = std::max(params_.fontSize * kLabelBandPerFontPoint, kMinLabelBand);
    l.plotH = std::max(size.height - kTopPad - l.labelBand, 1.0);
    return l;
}

void SpectrumSnapshotView::layoutChildren(Size size) {
    layout_ = layoutFor(size);
    const Rect all = Rect::fromSize(size);
    timeline_->place(all);
    pointerLayer_->place(all);
    overlay_->place(all);
    refreshPlot();
    refreshReadout();
}

// --- The rules

double SpectrumSnapshotView::yOf(float level, double plotH) const {
    const float floor = params_.dbFloor;
    if (!(floor < kDbTop)) return kTopPad;
    float c = level;
    if (!(c >= floor)) c = floor;  // below the floor, −∞ and not a number
    if (c > kDbTop) c = kDbTop;
    return kTopPad + plotH * double(c - kDbTop) / double(floor - kDbTop);
}

double SpectrumSnapshotView::uOf(double f) const {
    const double lnMin = std::log(std::max(params_.minFreq, 1.0));
    const double lnMax = std::log(params_.maxFreq);
    if (!(lnMax > lnMin)) return 0;
    const double u = (std::log(std::max(params_.minFreq, f)) - lnMin) / (lnMax - lnMin);
    return std::clamp(u, 0.0, 1.0);
}

float SpectrumSnapshotView::tilt(double f) const { return params_.slope * float(std::log2(f / 1000.0)); }

SpectrumSnapshotView::Readout SpectrumSnapshotView::readout(double x, double plotW,
                                                            const std::optional<std::vector<float>>& bins) const {
    const double lnMin = std::log(std::max(params_.minFreq, 1.0));
    const double lnMax = std::log(params_.maxFreq);
    const double u = std::clamp((x - kLeftPad) / plotW, 0.0, 1.0);
    const double logHz = std::exp(lnMin + u * (lnMax - lnMin));
    if (!bins || bins->empty() || !(params_.nyquistHz > 0)) return {logHz, -160.0f};

    const std::size_t n = bins->size();
    const double binHz = params_.nyquistHz / double(n);
    double hz = logHz;
    if (resolution() != SpectrumResolution::linear) {
        const auto list = drawnBands();
        if (!list.empty()) {
            const double slots = double(list.size());
            const double slot = std::clamp(std::floor((x - kLeftPad) / (plotW / slots)), 0.0, slots - 1);
            hz = list[std::size_t(slot)].center;
            // Band levels are read as they are, one per band.
            if (drawsBandLevels()) return {hz, n == list.size() ? (*bins)[std::size_t(slot)] : -160.0f};
        }
    }
    const float tiltDB = params_.slope * float(std::log2(std::max(hz, 1.0) / 1000.0));
    return {hz, binLevel(valueAtFrequency(*bins, binHz, hz), tiltDB)};
}

void SpectrumSnapshotView::logInterpolateGaps(std::vector<float>& columns) {
    const std::size_t n = columns.size();
    std::size_t first = n;
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(columns[i])) {
            first = i;
            break;
        }
    if (first == n) return;
    std::size_t last = first;
    for (std::size_t i = n; i-- > first;)
        if (std::isfinite(columns[i])) {
            last = i;
            break;
        }
    for (std::size_t i = 0; i < first; ++i) columns[i] = columns[first];
    for (std::size_t i = last + 1; i < n; ++i) columns[i] = columns[last];
    std::size_t p = first;
    for (std::size_t q = first + 1; q <= last; ++q) {
        if (!std::isfinite(columns[q])) continue;
        for (std::size_t j = p + 1; j < q; ++j)
            columns[j] = columns[p] + (columns[q] - columns[p]) * float(j - p) / float(q - p);
        p = q;
    }
}

std::string SpectrumSnapshotView::bandLabel(double f) {
    if (f < 1000) {
        if (f == 31.5) return "31";
        return std::to_string(static_cast<long long>(f));
    }
    struct Named {
        double hz;
        const char* label;
    };
    static constexpr Named named[] = {{1250, "1.2k"}, {1600, "1.6k"}, {2500, "2.5k"},
                                      {3150, "3.1k"}, {6300, "6.3k"}, {12500, "12k"}};
    for (const auto& n : named)
        if (f == n.hz) return n.label;
    const double k = f / 1000;
    if (k != std::trunc(k)) return format("%.1fk", k);
    return std::to_string(static_cast<long long>(k)) + "k";
}

std::string SpectrumSnapshotView::cursorHzLabel(double f) {
    if (f < 1000) return std::to_string(std::llround(f)) + " Hz";
    const double k = f / 1000;
    return format(k < 10 ? "%.2f kHz" : "%.1f kHz", k);
}

std::string SpectrumSnapshotView::dbLabel(float db, SpectrumScale scale) {
    const char* unit = scale == SpectrumScale::dbfs ? " dBFS" : " dB";
    // A level that is not finite is no reading ("inf dB" would say nothing).
    if (!(db >= -120.0f) || !std::isfinite(db)) return std::string("\u2013\u221E") + unit;
    return format("%.1f", db) + unit;
}

// --- Working out the plot

const SpectrumSnapshotView::CurveMap& SpectrumSnapshotView::curveMap(std::size_t n, double plotW) {
    CurveMap& m = curveMap_;
    const Parameters& p = params_;
    if (m.n == n && m.nyquistHz == p.nyquistHz && m.minFreq == p.minFreq && m.maxFreq == p.maxFreq &&
        m.plotW == plotW && m.slope == p.slope && m.scale == p.scale)
        return m;
    m.n = n, m.nyquistHz = p.nyquistHz, m.minFreq = p.minFreq, m.maxFreq = p.maxFreq, m.plotW = plotW, m.slope = p.slope;
    m.scale = p.scale;
    m.columns = int(plotW);
    m.column.assign(n, -1);
    m.tilt.assign(n, 0.0f);
    const double binHz = p.nyquistHz / double(n);
    for (std::size_t j = 1; j < n; ++j) {
        const double f = binHz * double(j);
        if (!(p.minFreq <= f && f <= p.maxFreq)) continue;
        const double c = std::trunc(plotW * uOf(f));
        if (!(c < double(m.columns))) continue;
        m.column[j] = int(c);
        m.tilt[j] = binLevel(0.0f, tilt(f));
    }
    return m;
}

const SpectrumSnapshotView::BarMap& SpectrumSnapshotView::barMap(std::size_t n, double plotW) {
    BarMap& m = barMap_;
    const Parameters& p = params_;
    const SpectrumResolution r = resolution();
    const bool bandValues = drawsBandLevels();
    if (m.resolution == r && m.bandValues == bandValues && m.n == n && m.nyquistHz == p.nyquistHz &&
        m.minFreq == p.minFreq && m.maxFreq == p.maxFreq && m.plotW == plotW && m.slope == p.slope)
        return m;
    m.resolution = r, m.bandValues = bandValues, m.n = n, m.nyquistHz = p.nyquistHz, m.minFreq = p.minFreq;
    m.maxFreq = p.maxFreq;
    m.plotW = plotW, m.slope = p.slope;
    m.centre.clear(), m.x.clear(), m.at.clear(), m.tilt.clear();
    m.barWidth = 0;
    const auto list = bands(r, p.minFreq, p.maxFreq);
    if (list.empty()) return m;
    const double slotW = plotW / double(list.size());
    const double gap = slotW * 0.25;
    double inset = 1;
    if (gap < 2) {
        m.barWidth = std::max(slotW - gap, 1.0);
        inset = gap / 2;
    } else {
        m.barWidth = std::max(slotW - 2, 1.0);
    }
    const double binHz = p.nyquistHz / double(n);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const double f = list[i].center;
        m.centre.push_back(f);
        m.x.push_back(kLeftPad + inset + slotW * double(i));
        // Band levels are in dBFS already: no interpolation, no tilt.
        if (bandValues) {
            m.tilt.push_back(0.0f);
            continue;
        }
        if (n >= 3) m.at.push_back(bandInterpolation(n, binHz, f));
        m.tilt.push_back(tilt(f));
    }
    return m;
}

float SpectrumSnapshotView::bandLevel(const BarMap& map, std::size_t band, const std::vector<float>& spectrum) const {
    if (map.bandValues)
        return spectrum.size() == map.centre.size() ? spectrum[band] : params_.dbFloor - kNoDataBelowFloorDB;
    const float value = map.at.empty() ? valueAtFrequency(spectrum, params_.nyquistHz / double(spectrum.size()), map.centre[band])
                                       : map.at[band].apply(spectrum);
    return value + map.tilt[band];
}

void SpectrumSnapshotView::plotFor(const std::vector<float>& displayed, const std::vector<float>* peak, double plotW,
                                   double plotH, Plot& out) {
    out.curve = drawsCurve();
    out.plotTop = kTopPad;
    out.plotBottom = kTopPad + plotH;
    out.barWidth = 0;
    out.barX.clear(), out.barTop.clear(), out.peakX.clear(), out.peakTop.clear();
    out.curveY.clear(), out.peakY.clear(), out.peakShown.clear();
    if (displayed.empty()) return;
    if (peak && peak->size() != displayed.size()) peak = nullptr;
    if (out.curve) curvePlot(displayed, peak, plotW, plotH, out);
    else barPlot(displayed, peak, plotW, plotH, out);
}

void SpectrumSnapshotView::barPlot(const std::vector<float>& spectrum, const std::vector<float>* peak, double plotW,
                                   double plotH, Plot& out) {
    const BarMap& map = barMap(spectrum.size(), plotW);
    out.barWidth = map.barWidth;
    out.barX = map.x;
    for (std::size_t i = 0; i < map.centre.size(); ++i) {
        out.barTop.push_back(yOf(bandLevel(map, i, spectrum), plotH));
        if (!peak) continue;
        // An empty band's peak lies on the floor: it marks nothing.
        const float level = bandLevel(map, i, *peak);
        if (!(level > params_.dbFloor)) continue;
        out.peakX.push_back(map.x[i]);
        out.peakTop.push_back(yOf(level, plotH) - kPeakMarkerLift);
    }
}

void SpectrumSnapshotView::curvePlot(const std::vector<float>& spectrum, const std::vector<float>* peak, double plotW,
                                     double plotH, Plot& out) {
    const std::size_t n = spectrum.size();
    if (n < 2 || !(plotW > 0)) return;
    const CurveMap& map = curveMap(n, plotW);
    const auto cols = std::size_t(std::max(map.columns, 0));
    if (cols == 0) return;
    columns_.assign(cols, kMissing);
    if (peak) peakColumns_.assign(cols, kMissing);
    const float* s = spectrum.data();
    const float* pk = peak ? peak->data() : nullptr;
    for (std::size_t j = 1; j < n; ++j) {
        const int c = map.column[j];
        if (c < 0) continue;
        columns_[std::size_t(c)] = std::max(columns_[std::size_t(c)], s[j] + map.tilt[j]);
        if (pk) peakColumns_[std::size_t(c)] = std::max(peakColumns_[std::size_t(c)], pk[j] + map.tilt[j]);
    }
    logInterpolateGaps(columns_);
    out.curveY.resize(cols);
    for (std::size_t c = 0; c < cols; ++c) out.curveY[c] = yOf(columns_[c], plotH);
    if (!pk) return;
    logInterpolateGaps(peakColumns_);
    out.peakY.resize(cols);
    out.peakShown.resize(cols);
    for (std::size_t c = 0; c < cols; ++c) {
        out.peakY[c] = yOf(peakColumns_[c], plotH);
        out.peakShown[c] = peakColumns_[c] > params_.dbFloor;
    }
}

// --- Drawing

namespace {
// The runs of columns [first, last] the peak curve is drawn over: every step
// between two columns of which one is shown.
std::vector<std::pair<std::size_t, std::size_t>> peakRuns(const std::vector<std::uint8_t>& shown) {
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    const std::size_t n = shown.size();
    if (n == 1 && shown[0]) runs.push_back({0, 0});
    for (std::size_t c = 0; c + 1 < n; ++c) {
        if (!shown[c] && !shown[c + 1]) continue;
        if (!runs.empty() && runs.back().second == c) runs.back().second = c + 1;
        else runs.push_back({c, c + 1});
    }
    return runs;
}
}  // namespace

void SpectrumSnapshotView::paintPlot(Canvas& canvas, const Plot& plot) const {
    // On pixels, the plot is drawn column by column (SpectrumPlotRaster);
    // a recording keeps the paths, and so does a transform that rotates.
    const Affine t = canvas.transform();
    if (!canvas.recordsVectors() && t.b == 0 && t.c == 0 && t.a > 0 && t.d > 0) {
        const Rect area{kLeftPad - 2, plot.plotTop - kPeakMarkerLift - 2, layout_.plotW + 4,
                        plot.plotBottom - plot.plotTop + kPeakMarkerLift + 4};
        SpectrumPlotRaster raster(area, t, plot.plotTop, plot.plotBottom);
        if (!plot.curve) {
            raster.fillBars(plot.barX, plot.barWidth, plot.barTop, {kSpectrumColor, kBarTopOpacity, kBarBottomOpacity});
            if (!plot.peakTop.empty())
                raster.fillRects(plot.peakX, plot.barWidth, plot.peakTop, kPeakMarkerHeight,
                                 kPeakColor.withAlpha(kPeakMarkerOpacity));
        } else {
            raster.fillUnderCurve(kLeftPad, plot.curveY, {kSpectrumColor, kCurveTopOpacity, kCurveBottomOpacity});
            raster.strokeCurve(kLeftPad, plot.curveY, kCurveLineWidth, kSpectrumColor);
            if (plot.peakY.size() == plot.curveY.size())
                for (const auto& [first, last] : peakRuns(plot.peakShown)) {
                    const std::vector<double> run(plot.peakY.begin() + std::ptrdiff_t(first),
                                                  plot.peakY.begin() + std::ptrdiff_t(last) + 1);
                    raster.strokeCurve(kLeftPad + double(first), run, kPeakLineWidth,
                                       kPeakColor.withAlpha(kPeakLineOpacity));
                }
        }
        canvas.drawImage(raster.image(), raster.imageRect());
        return;
    }
    const auto gradient = [&](double topOpacity, double bottomOpacity) {
        return LinearGradient::between({0, plot.plotTop}, {0, plot.plotBottom},
                                       {{0, kSpectrumColor.withAlpha(topOpacity)}, {1, kSpectrumColor.withAlpha(bottomOpacity)}});
    };
    if (!plot.curve) {
        if (plot.barX.empty()) return;
        // One path for all bars: the same gradient runs from the plot top
        // to its bottom behind every one.
        Path bars;
        for (std::size_t i = 0; i < plot.barX.size(); ++i)
            bars.addRect({plot.barX[i], plot.barTop[i], plot.barWidth, plot.plotBottom - plot.barTop[i]});
        canvas.fill(bars, gradient(kBarTopOpacity, kBarBottomOpacity));
        if (plot.peakTop.empty()) return;
        Path markers;
        for (std::size_t i = 0; i < plot.peakX.size(); ++i)
            markers.addRect({plot.peakX[i], plot.peakTop[i], plot.barWidth, kPeakMarkerHeight});
        canvas.fill(markers, kPeakColor.withAlpha(kPeakMarkerOpacity));
        return;
    }
    const std::size_t cols = plot.curveY.size();
    if (cols == 0) return;
    Path area;
    area.moveTo({kLeftPad, plot.plotBottom});
    for (std::size_t c = 0; c < cols; ++c) area.lineTo({kLeftPad + double(c), plot.curveY[c]});
    area.lineTo({kLeftPad + double(cols - 1), plot.plotBottom});
    area.close();
    canvas.fill(area, gradient(kCurveTopOpacity, kCurveBottomOpacity));
    Path line;
    line.moveTo({kLeftPad, plot.curveY[0]});
    for (std::size_t c = 1; c < cols; ++c) line.lineTo({kLeftPad + double(c), plot.curveY[c]});
    const auto stroke = [](double width) { return StrokeStyle::ofWidth(width).withJoin(LineJoin::round); };
    canvas.stroke(line, kSpectrumColor, stroke(kCurveLineWidth));
    if (plot.peakY.size() != cols) return;
    const auto runs = peakRuns(plot.peakShown);
    if (runs.empty()) return;
    Path peaks;
    for (const auto& [first, last] : runs) {
        peaks.moveTo({kLeftPad + double(first), plot.peakY[first]});
        for (std::size_t c = first + 1; c <= last; ++c) peaks.lineTo({kLeftPad + double(c), plot.peakY[c]});
    }
    canvas.stroke(peaks, kPeakColor.withAlpha(kPeakLineOpacity), stroke(kPeakLineWidth));
}

void SpectrumSnapshotView::drawGrid(Canvas& canvas, Size size) const {
    const Layout l = layoutFor(size);
    const auto style = TextStyle::system(params_.fontSize, FontWeight::regular, kDbLabelColor).withMonospacedDigits();
    for (int i = 0;; ++i) {
        const float v = float(i) * -kGridStepDB;
        if (v < params_.dbFloor) break;
        const double y = yOf(v, l.plotH);
        canvas.strokeLine({kLeftPad, y}, {kLeftPad + l.plotW, y}, kGridLineColor, StrokeStyle::ofWidth(1));
        const std::string label = i == 0 ? "0" : std::to_string(int(v));
        Text::drawAnchored(canvas, TextLayout(label, style), {size.width - kRightPad / 2, y});
    }
}

void SpectrumSnapshotView::drawFrequencyLabels(Canvas& canvas, Size size) const {
    const Layout l = layoutFor(size);
    const auto style = TextStyle::system(params_.fontSize, FontWeight::regular, kFrequencyLabelColor).withMonospacedDigits();
    const double y = l.plotBottom() + l.labelBand - 3;
    const auto label = [&](double f, double x) {
        Text::drawAnchored(canvas, TextLayout(bandLabel(f), style), {x, y}, {0, 0.5}, -std::numbers::pi / 2);
    };
    const SpectrumResolution r = resolution();
    if (r == SpectrumResolution::linear) {
        for (double f : kCurveLabelFrequencies)
            if (params_.minFreq <= f && f <= params_.maxFreq) label(f, kLeftPad + l.plotW * uOf(f));
        return;
    }
    const auto list = bands(r, params_.minFreq, params_.maxFreq);
    if (list.empty()) return;
    const double slotW = l.plotW / double(list.size());
    const double gap = slotW * 0.25;
    const double barW = gap < 2 ? std::max(slotW - gap, 1.0) : std::max(slotW - 2, 1.0);
    const double inset = gap < 2 ? gap / 2 : 1;
    const bool every = r == SpectrumResolution::oneOctave || r == SpectrumResolution::thirdOctave;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const double f = list[i].center;
        const double octaves = std::log2(f / 1000);
        if (!every && std::abs(octaves - std::round(octaves)) > kOctaveLabelTolerance) continue;
        label(f, kLeftPad + inset + slotW * double(i) + barW / 2);
    }
}

void SpectrumSnapshotView::draw(Canvas& canvas, Size size, const std::vector<float>& displayed,
                                const std::optional<std::vector<float>>& displayedPeak) {
    drawGrid(canvas, size);
    drawFrequencyLabels(canvas, size);
    if (displayed.empty()) return;
    const Layout l = layoutFor(size);
    const std::vector<float>* peak = params_.rmsMode || !displayedPeak ? nullptr : &*displayedPeak;
    if (drawsCurve()) drawCurve(canvas, displayed, peak, l.plotW, l.plotH);
    else drawBars(canvas, displayed, peak, l.plotW, l.plotH);
}

void SpectrumSnapshotView::drawBars(Canvas& canvas, const std::vector<float>& spectrum, const std::vector<float>* peak,
                                    double plotW, double plotH) {
    Plot p;
    p.plotTop = kTopPad, p.plotBottom = kTopPad + plotH;
    if (peak && peak->size() != spectrum.size()) peak = nullptr;
    if (!spectrum.empty()) barPlot(spectrum, peak, plotW, plotH, p);
    paintPlot(canvas, p);
}

void SpectrumSnapshotView::drawCurve(Canvas& canvas, const std::vector<float>& spectrum, const std::vector<float>* peak,
                                     double plotW, double plotH) {
    Plot p;
    p.curve = true;
    p.plotTop = kTopPad, p.plotBottom = kTopPad + plotH;
    if (peak && peak->size() != spectrum.size()) peak = nullptr;
    curvePlot(spectrum, peak, plotW, plotH, p);
    paintPlot(canvas, p);
}

// --- The cursor

bool SpectrumSnapshotView::showsCursor() const { return cursorX_.has_value() && target().has_value(); }

void SpectrumSnapshotView::setCursorX(std::optional<double> x) {
    if (x == cursorX_) return;
    cursorX_ = x;
    refreshReadout();
    placeCursorOverlay();
    overlay_->setNeedsDisplay();
}

void SpectrumSnapshotView::refreshReadout() {
    if (!showsCursor()) return;
    const double x = std::clamp(*cursorX_, kLeftPad, kLeftPad + layout_.plotW);
    const Readout r = readout(x, layout_.plotW, target());
    readoutHz_->setText(cursorHzLabel(r.hz));
    readoutDb_->setText(dbLabel(r.db, params_.scale));
}

void SpectrumSnapshotView::placeCursorOverlay() {
    if (!cursorX_) return;
    const double left = kLeftPad, right = kLeftPad + layout_.plotW;
    const double x = std::clamp(*cursorX_, left, right);
    cursorLine_->place({x - 0.5, kTopPad, 1, layout_.plotH});
    const double xBox = std::max(std::min(x, right - kReadoutHalfSpan), left + kReadoutHalfSpan);
    const Size box = readoutBox_->measure(ProposedSize::ideal());
    readoutBox_->place({xBox - box.width / 2, kTopPad + kReadoutCenterY - box.height / 2, box.width, box.height});
    const Size button = closeButton_->measure(ProposedSize::ideal());
    closeButton_->place({xBox + kCloseOffsetX - button.width / 2, kTopPad + kCloseOffsetY - button.height / 2,
                         button.width, button.height});
}

Rect SpectrumSnapshotView::readoutBoxFrame() const { return readoutBox_->frame(); }

void SpectrumSnapshotView::handlePointer(const PointerEvent& event) {
    switch (event.phase) {
        case PointerEvent::Phase::down:
            pressIsDoubleClick_ = event.clickCount >= 2;
            if (pressIsDoubleClick_) setCursorX(std::nullopt);
            break;
        case PointerEvent::Phase::drag:
            if (!pressIsDoubleClick_ && event.dragDistance >= kDragMinimumPt) setCursorX(event.location.x);
            break;
        case PointerEvent::Phase::up:
            // A click: released where it was pressed, give or take a drag's start.
            if (!pressIsDoubleClick_ && event.dragDistance < kDragMinimumPt && event.inside) setCursorX(event.location.x);
            pressIsDoubleClick_ = false;
            break;
        default: break;
    }
}

}  // namespace zorva
