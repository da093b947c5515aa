#pragma once
// The live spectrum: a dB grid, the spectrum as fractional-octave bars or as
// a continuous curve over a logarithmic frequency axis, peak-hold markers,
// frequency labels, and a cursor read-out placed by a click or a drag.
//
// Layout for a view of W × H points:
//
//     plotW = max(W − 6 − 46, 1)      the plot starts 6 from the left; the
//                                     46-point right margin holds the dB labels
//     labelBand = max(2.6 · fontSize, 24)   under the plot, the frequency labels
//     plotH = max(H − 6 − labelBand, 1)     0 dB at y = 6, the floor at the bottom
//
// A level v sits at y = 6 + plotH · (c − 0) / (floor − 0), c = v clamped to
// floor … 0; a frequency f (curve and cursor) at x = 6 + plotW · u(f), u
// running logarithmically from minFreq (0) to maxFreq (1). Every level drawn
// or read at f is tilted by slope · log2(f / 1000) dB.
//
// Each tick of the refresh clock moves two BarsSmoothers (spectrum and
// peaks) toward the arrays last given and works out what the plot shows:
// curve mode reduces the bins to one value per point column, bar mode reads
// one value per band, through maps of bins to columns and of bands to bins
// that are made again only when the size, the frequency axis, the tilt or
// the resolution change. The plot is redrawn only when what it shows moved
// (by 1/64 point or more), and on pixels it is drawn column by column
// (SpectrumPlotRaster) rather than as paths of hundreds of edges; a
// recording canvas still gets the paths. The grid and the labels are a
// static layer, drawn once per size, scale, floor, font size and frequency
// axis.
//
// A change of the Nyquist frequency (a new sample rate) restarts both
// smoothers: the bins then stand for other frequencies, and what the
// old rate left would otherwise fade out over seconds at the wrong places.
// A falling value aims at most one grid step (12 dB) below the floor, so a
// bar sinks to the plot bottom in the time the smoothing sets whether the
// signal stopped or only got quieter; a peak at or below the floor has no
// marker (nor any peak curve along the bottom).
//
// Two level scales. FFT: each bin's level as the analysis gives it, tilted.
// dBFS: levels relative to a full-scale sine and untilted. Bars then show
// the store's band levels, the power between each band's edges (a −20 dBFS
// sine reads −20 in its band, noise its band energy); the curve shows each
// bin's level as a sine's (a sine centred on a bin reads its own level,
// one between two bins up to 1.4 dB less, and noise reads the power of the
// window's 1.5-bin noise bandwidth around each bin).
//
// Pointer: a click puts the cursor at its x; a drag of 6 points or more
// moves it with the pointer; a double click or the close button clears it.
// While the cursor is set and the spectrum (the store's own array, not the
// smoothed one) is present, a line and a read-out box show the frequency and
// level under it. Main loop only.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "embedded/Spectrum/AdaptiveTimelineView.h"
#include "core/FFTConfig.h"
#include "embedded/Spectrum/BarsSmoother.h"
#include "embedded/Spectrum/SpectrumAnalyzerStore.h"
#include "embedded/Spectrum/SpectrumResolution.h"
#include "platform/ui/CachedLayer.h"
#include "platform/ui/Text.h"
#include "platform/ui/View.h"

namespace zorva {

namespace ui {
class Button;
}

class SpectrumSnapshotView : public ui::View {
public:
    static constexpr float kDbTop = 0.0f;
    static constexpr double kTopPad = 6;
    static constexpr double kLeftPad = 6;
    static constexpr double kRightPad = 46;
    static constexpr double kMinLabelBand = 24;
    static constexpr double kLabelBandPerFontPoint = 2.6;
    static constexpr float kGridStepDB = 12.0f;
    // How far below the floor a fall aims at most.
    static constexpr float kFallBelowFloorDB = kGridStepDB;
    // What the drawing shows before any data: this many values this far
    // below the floor.
    static constexpr std::size_t kNoDataValues = 1024;
    static constexpr float kNoDataBelowFloorDB = 200.0f;
    static constexpr double kDragMinimumPt = 6;

    static constexpr ui::Color kSpectrumColor = ui::Color::rgb(0.2, 0.75, 1.0);
    static constexpr ui::Color kPeakColor = ui::Color::rgb(1.0, 0.55, 0.1);
    static constexpr ui::Color kGridLineColor = ui::Color::white(0.1);
    static constexpr ui::Color kDbLabelColor = ui::Color::white(0.5);
    static constexpr ui::Color kFrequencyLabelColor = ui::Color::white(0.65);
    static constexpr double kBarTopOpacity = 0.9, kBarBottomOpacity = 0.25;
    static constexpr double kCurveTopOpacity = 0.65, kCurveBottomOpacity = 0.1;
    static constexpr double kCurveLineWidth = 1.2;
    static constexpr double kPeakLineWidth = 1;
    static constexpr double kPeakLineOpacity = 0.75;
    static constexpr double kPeakMarkerOpacity = 0.9;
    static constexpr double kPeakMarkerHeight = 2;
    static constexpr double kPeakMarkerLift = 3;
    // The frequency labels of curve mode, Hz.
    static constexpr double kCurveLabelFrequencies[] = {31.5, 63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};

    // The cursor overlay.
    static constexpr ui::Color kCursorLineColor = ui::Color::white(0.6);
    static constexpr double kReadoutWidth = 110;
    static constexpr double kReadoutHalfSpan = 59;  // how near the plot's ends the box centre may come
    static constexpr double kReadoutCenterY = 16;   // below the plot top
    static constexpr double kReadoutHzSize = 13;
    static constexpr double kReadoutDbSize = 11;
    static constexpr double kReadoutCornerRadius = 8;
    static constexpr ui::Color kReadoutFill = ui::Color::black(0.55);
    static constexpr ui::Color kReadoutBorder = ui::Color::white(0.2);
    static constexpr double kCloseIconSize = 16;
    static constexpr double kCloseIconPadding = 8;
    static constexpr double kCloseOffsetX = 53;  // from the box centre
    static constexpr double kCloseOffsetY = 1;   // below the plot top
    static constexpr ui::Color kCloseGlyphColor = ui::Color::white(0.75);
    static constexpr ui::Color kCloseDiscColor = ui::Color::black(0.65);

    // The values the panel gives, apart from the arrays.
    struct Parameters {
        double nyquistHz = 22050;
        double minFreq = 20;
        double maxFreq = 22050;
        float slope = 3.0f;       // dB per octave, pivot 1 kHz
        double fontSize = 14;     // of the grid and frequency labels
        float dbFloor = -72.0f;   // the plot bottom
        float smoothingAlphaPerFFTFrame = 0.1f;
        bool rmsMode = false;     // show the power average, without peaks
        std::string resolutionRaw = "1/3";
        SpectrumScale scale = SpectrumScale::fft;
        bool operator==(const Parameters&) const = default;
    };

    // The plot's place in a view of a given size.
    struct Layout {
        ui::Size size;
        double plotW = 1;
        double plotH = 1;
        double labelBand = kMinLabelBand;
        double plotBottom() const { return kTopPad + plotH; }
        ui::Rect plotRect() const { return {kLeftPad, kTopPad, plotW, plotH}; }
    };

    // Frequency and level under the cursor.
    struct Readout {
        double hz = 0;
        float db = -160.0f;
        bool operator==(const Readout&) const = default;
    };

    SpectrumSnapshotView();
    ~SpectrumSnapshotView() override;

    // The store's arrays, in dB (absent before the first frame).
    void setBins(const std::optional<std::vector<float>>& bins);
    void setRmsBins(const std::optional<std::vector<float>>& rmsBins);
    void setPeakBins(const std::optional<std::vector<float>>& peakBins);
    // The store's band levels (dBFS), shown by the bars of the dBFS scale
    // while their bands are the ones drawn.
    void setBandLevels(const std::optional<SpectrumAnalyzerStore::BandLevels>& levels);
    void setParameters(const Parameters& parameters);
    const Parameters& parameters() const { return params_; }
    const std::optional<std::vector<float>>& bins() const { return bins_; }
    const std::optional<std::vector<float>>& rmsBins() const { return rmsBins_; }
    const std::optional<std::vector<float>>& peakBins() const { return peakBins_; }
    // The resolution drawn: the parsed raw value, third octaves when it
    // names none.
    SpectrumResolution resolution() const;
    bool drawsCurve() const;
    // The bands the bars stand for (none for the curve).
    std::vector<SpectrumBand> drawnBands() const;
    // The bars show band levels (dBFS scale, not the curve).
    bool drawsBandLevels() const;

    // One refresh at `t` seconds: the smoothers move, the plot follows.
    void tick(double t);

    // View state.
    const BarsSmoother& barSmoother() const { return barSmoother_; }
    const BarsSmoother& peakSmoother() const { return peakSmoother_; }
    std::optional<double> cursorX() const { return cursorX_; }
    void setCursorX(std::optional<double> x);
    AdaptiveTimelineView& timeline() const { return *timeline_; }
    ui::Button& closeButton() const { return *closeButton_; }
    ui::Text& readoutHzText() const { return *readoutHz_; }
    ui::Text& readoutDbText() const { return *readoutDb_; }
    // The cursor overlay is on show.
    bool showsCursor() const;
    // The read-out box's frame (view coordinates), as laid out.
    ui::Rect readoutBoxFrame() const;

    // --- The rules of the drawing ---
    Layout layoutFor(ui::Size size) const;
    double yOf(float level, double plotH) const;
    double uOf(double f) const;
    float tilt(double f) const;
    // The cursor at view x (already within the plot) over `bins`.
    Readout readout(double x, double plotW, const std::optional<std::vector<float>>& bins) const;
    // Fills every −∞ (not finite) column: before the first finite one with
    // its value, after the last with the last one's, between two finite ones
    // linearly. Leaves an array without a finite column as it is.
    static void logInterpolateGaps(std::vector<float>& columns);
    // "31" for 31.5 Hz, "125", "1.2k" for 1250 Hz, "12k" for 12.5 kHz, "16k".
    static std::string bandLabel(double f);
    // "87 Hz", "1.50 kHz", "12.0 kHz".
    static std::string cursorHzLabel(double f);
    // "-3.5 dB"; "–∞ dB" below −120 dB and for a level that is not finite.
    // The unit "dBFS" on the dBFS scale.
    static std::string dbLabel(float db, SpectrumScale scale = SpectrumScale::fft);

    // Drawing, in view coordinates: the grid (lines and dB labels), the
    // frequency labels, and the spectrum in either form.
    void drawGrid(ui::Canvas& canvas, ui::Size size) const;
    void drawFrequencyLabels(ui::Canvas& canvas, ui::Size size) const;
    void draw(ui::Canvas& canvas, ui::Size size, const std::vector<float>& displayed,
              const std::optional<std::vector<float>>& displayedPeak);
    void drawBars(ui::Canvas& canvas, const std::vector<float>& spectrum, const std::vector<float>* peak, double plotW,
                  double plotH);
    void drawCurve(ui::Canvas& canvas, const std::vector<float>& spectrum, const std::vector<float>* peak, double plotW,
                   double plotH);

    // What the plot shows, worked out from a spectrum.
    struct Plot {
        bool curve = false;
        double plotTop = 0, plotBottom = 0;
        // Bars: left edges and tops; the peak markers' left edges and tops,
        // for the bands whose peak stands above the floor (empty: none).
        double barWidth = 0;
        std::vector<double> barX, barTop, peakX, peakTop;
        // Curve: one y per point column from the plot's left edge; the peak
        // curve likewise (empty: none), drawn where it stands above the
        // floor: over every column step with a shown end.
        std::vector<double> curveY, peakY;
        std::vector<std::uint8_t> peakShown;
        bool operator==(const Plot&) const = default;
        // Moved by at least `tolerance` points anywhere (or changed shape).
        bool differsFrom(const Plot& other, double tolerance) const;
    };
    const Plot& plot() const { return plot_; }
    // How many times the plot was marked for redrawing.
    std::uint64_t plotRedraws() const { return plotRedraws_; }

    ui::Size measure(const ui::ProposedSize& proposal) override;

protected:
    void layoutChildren(ui::Size size) override;

private:
    friend class SpectrumPlotLayer;
    friend class SpectrumGridLayer;
    friend class SpectrumPointerLayer;
    friend class SpectrumCursorOverlay;
    friend class SpectrumCanvasLayers;

    // Bins → point columns (curve), for one spectrum length and axis.
    struct CurveMap {
        std::size_t n = 0;
        double nyquistHz = 0, minFreq = 0, maxFreq = 0, plotW = 0;
        float slope = 0;
        SpectrumScale scale = SpectrumScale::fft;
        int columns = 0;
        std::vector<int> column;  // per bin, −1: off the plot
        std::vector<float> tilt;  // per bin: added to its value (the tilt, or the dBFS offset)
    };
    // Bands → bins (bars), for one resolution, spectrum length and axis;
    // with bandValues, the spectrum holds one level per band.
    struct BarMap {
        SpectrumResolution resolution = SpectrumResolution::thirdOctave;
        bool bandValues = false;
        std::size_t n = 0;
        double nyquistHz = 0, minFreq = 0, maxFreq = 0, plotW = 0;
        float slope = 0;
        std::vector<double> centre, x;
        std::vector<BandInterpolation> at;  // empty when n < 3
        std::vector<float> tilt;
        double barWidth = 0;
    };
    const CurveMap& curveMap(std::size_t n, double plotW);
    const BarMap& barMap(std::size_t n, double plotW);
    // The lowest each value of a target of n values falls to: 12 dB below
    // the floor as drawn (through the tilt, or the dBFS offset).
    std::span<const float> fallFloors(std::size_t n);
    // The level drawn for bin j's value v (the tilt, or the dBFS offset).
    float binLevel(float v, float tiltDB) const;
    // The store's band levels as far as they match the bands drawn.
    void matchBandLevels();
    float bandLevel(const BarMap& map, std::size_t band, const std::vector<float>& spectrum) const;
    void barPlot(const std::vector<float>& spectrum, const std::vector<float>* peak, double plotW, double plotH, Plot& out);
    void curvePlot(const std::vector<float>& spectrum, const std::vector<float>* peak, double plotW, double plotH,
                   Plot& out);
    void plotFor(const std::vector<float>& displayed, const std::vector<float>* peak, double plotW, double plotH,
                 Plot& out);
    void paintPlot(ui::Canvas& canvas, const Plot& plot) const;
    // The arrays on show now: smoothed, else the target, else no data.
    const std::vector<float>& displayed() const;
    const std::vector<float>* displayedPeak() const;
    const std::optional<std::vector<float>>& target() const;
    const std::optional<std::vector<float>>& peakTarget() const;
    // Works the plot out again and marks it when it moved.
    void refreshPlot();
    void refreshReadout();
    // The array the cursor reads was replaced; the overlay was on show before.
    void cursorSourceChanged(bool wasShown);
    void placeCursorOverlay();
    void handlePointer(const ui::PointerEvent& event);

    // Main loop.
    Parameters params_;
    std::optional<std::vector<float>> bins_, rmsBins_, peakBins_;
    std::optional<SpectrumAnalyzerStore::BandLevels> bandSource_;  // as the store gave them
    std::optional<std::vector<float>> bandBins_, bandRms_, bandPeaks_;  // when they match the bands drawn
    std::vector<float> fallFloors_;
    struct FallFloorKey {
        std::size_t n = 0;
        bool bandValues = false;
        SpectrumScale scale = SpectrumScale::fft;
        double nyquistHz = 0;
        float slope = 0, dbFloor = 0;
        bool operator==(const FallFloorKey&) const = default;
    } fallFloorKey_;
    BarsSmoother barSmoother_;   // view state
    BarsSmoother peakSmoother_;  // view state
    std::optional<double> cursorX_;  // view state
    bool pressIsDoubleClick_ = false;
    std::vector<float> noData_;
    std::vector<float> columns_, peakColumns_;  // scratch of the curve
    CurveMap curveMap_;
    BarMap barMap_;
    Plot plot_;
    Plot drawnPlot_;  // as last marked for drawing
    std::uint64_t plotRedraws_ = 0;
    Layout layout_;

    std::shared_ptr<AdaptiveTimelineView> timeline_;
    std::shared_ptr<ui::View> canvas_;  // the timeline's content: grid and plot layers
    std::shared_ptr<ui::View> grid_;
    ui::CachedLayer gridCache_;
    std::shared_ptr<ui::View> plotLayer_;
    std::shared_ptr<ui::View> pointerLayer_;
    std::shared_ptr<ui::View> overlay_;
    std::shared_ptr<ui::View> cursorLine_;
    std::shared_ptr<ui::View> readoutBox_;
    std::shared_ptr<ui::Text> readoutHz_;
    std::shared_ptr<ui::Text> readoutDb_;
    std::shared_ptr<ui::Button> closeButton_;
};

}  // namespace zorva
