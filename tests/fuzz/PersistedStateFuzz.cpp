// The state block decoder on arbitrary bytes, as a host project file may hold
// them: no crash, and a block that decodes is written back and read again as
// the same state; the configuration it restores is brought into its usable
// ranges without fault.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzSupport.h"
#include "core/FFTConfig.h"
#include "embedded/PersistedState.h"

using namespace zorva;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view block(reinterpret_cast<const char*>(data), size);
    const auto state = decodePersistedState(block);
    if (!state) return 0;

    const auto written = encodePersistedState(*state);
    ZORVA_FUZZ_CHECK(written.has_value());
    const auto again = decodePersistedState(*written);
    ZORVA_FUZZ_CHECK(again.has_value());
    ZORVA_FUZZ_CHECK(*again == *state);
    // What the library writes is its own fixed point.
    ZORVA_FUZZ_CHECK(encodePersistedState(*again) == written);

    using L = FFTConfigLimits;
    const FFTConfig usable = usableFFTConfig(state->config);
    ZORVA_FUZZ_CHECK(usableFFTConfig(usable) == usable);
    ZORVA_FUZZ_CHECK(usable.nFFT >= L::minFFTLength && usable.nFFT <= L::maxFFTLength);
    ZORVA_FUZZ_CHECK((usable.nFFT & (usable.nFFT - 1)) == 0);
    ZORVA_FUZZ_CHECK(usable.hopLength >= 1 && usable.hopLength <= usable.nFFT);
    ZORVA_FUZZ_CHECK(usable.sampleRate >= L::minSampleRate && usable.sampleRate <= L::maxSampleRate);
    if (usable.forceSampleRate)
        ZORVA_FUZZ_CHECK(*usable.forceSampleRate >= L::minSampleRate && *usable.forceSampleRate <= L::maxSampleRate);
    ZORVA_FUZZ_CHECK(usable.minFrequency >= 0 && usable.minFrequency <= usable.maxFrequency);
    ZORVA_FUZZ_CHECK(usable.maxFrequency <= usable.sampleRate / 2);
    ZORVA_FUZZ_CHECK(usable.gamma >= L::minGamma && usable.gamma <= L::maxGamma);
    ZORVA_FUZZ_CHECK(usable.labelFontSize >= L::minLabelFontSize && usable.labelFontSize <= L::maxLabelFontSize);
    ZORVA_FUZZ_CHECK(usable.spectrumSmoothing >= L::minSpectrumSmoothing &&
                     usable.spectrumSmoothing <= L::maxSpectrumSmoothing);
    ZORVA_FUZZ_CHECK(usable.spectrumPeakHold >= L::minSpectrumPeakHold &&
                     usable.spectrumPeakHold <= L::maxSpectrumPeakHold);
    ZORVA_FUZZ_CHECK(usable.spectrumDbFloor >= L::minSpectrumDbFloor && usable.spectrumDbFloor <= L::maxSpectrumDbFloor);
    ZORVA_FUZZ_CHECK(usable.spectrumSlope >= L::minSpectrumSlope && usable.spectrumSlope <= L::maxSpectrumSlope);
    for (float target : usable.enabledLoudnessTargets) ZORVA_FUZZ_CHECK(std::isfinite(target));
    return 0;
}
