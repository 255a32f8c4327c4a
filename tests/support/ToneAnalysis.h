#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace ulmo::testing {

// What a recording holds once its leading and trailing silence is cut away.
struct ToneReport {
  std::size_t soundSamples = 0;  // between the first and the last sample above the silence level
  double peak = 0;
  double frequency = 0;       // the median over 20 ms blocks of the zero-crossing frequency
  double toneFraction = 0;    // share of the power at the expected frequency (1 = a pure tone)
  // Share of the 20 ms blocks of the sound that are each a clean tone (90 % of their power at the
  // frequency): one glitch of a busy machine spoils a block, not the verdict.
  double cleanBlocks = 0;
};

// Share of the power of samples [begin, end) at the frequency.
inline double ToneFraction(const std::vector<float>& samples, std::size_t begin, std::size_t end, int rate,
                           double frequency) {
  double power = 0, re = 0, im = 0;
  const double w = 2 * M_PI * frequency / rate;
  for (std::size_t i = begin; i < end; ++i) {
    const double x = samples[i];
    power += x * x;
    re += x * std::cos(w * static_cast<double>(i));
    im -= x * std::sin(w * static_cast<double>(i));
  }
  const double n = static_cast<double>(end - begin);
  if (n <= 0 || power <= 0) return 0;
  const double amplitude = 2 * std::sqrt(re * re + im * im) / n;
  return (amplitude * amplitude / 2) / (power / n);
}

inline ToneReport AnalyseTone(const std::vector<float>& samples, int rate, double expected,
                              double silence = 0.02) {
  ToneReport report;
  std::size_t first = samples.size(), last = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    double a = std::fabs(samples[i]);
    report.peak = std::max(report.peak, a);
    if (a > silence) {
      first = std::min(first, i);
      last = i;
    }
  }
  if (first >= last) return report;
  report.soundSamples = last - first + 1;
  // The edges (a fade-in of the server, the last partial period) are left out.
  const std::size_t edge = static_cast<std::size_t>(rate / 100);
  if (report.soundSamples <= 4 * edge) return report;
  const std::size_t begin = first + edge, end = last - edge;
  report.toneFraction = ToneFraction(samples, begin, end, rate, expected);
  const std::size_t block = static_cast<std::size_t>(rate / 50);
  std::size_t blocks = 0, clean = 0;
  std::vector<double> frequencies;
  for (std::size_t at = begin; at + block <= end; at += block) {
    ++blocks;
    // Half periods between the first and the last zero crossing of the block.
    std::size_t crossings = 0, firstCross = 0, lastCross = 0;
    for (std::size_t i = at + 1; i < at + block; ++i) {
      if ((samples[i - 1] < 0) == (samples[i] < 0)) continue;
      if (crossings++ == 0) firstCross = i;
      lastCross = i;
    }
    if (crossings > 2) {
      frequencies.push_back(static_cast<double>(crossings - 1) / 2.0 * rate / static_cast<double>(lastCross - firstCross));
    }
    if (ToneFraction(samples, at, at + block, rate, expected) > 0.9) ++clean;
  }
  if (!frequencies.empty()) {
    std::nth_element(frequencies.begin(), frequencies.begin() + static_cast<std::ptrdiff_t>(frequencies.size() / 2),
                     frequencies.end());
    report.frequency = frequencies[frequencies.size() / 2];
  }
  report.cleanBlocks = blocks ? static_cast<double>(clean) / static_cast<double>(blocks) : 0;
  return report;
}

// Loud 20 ms blocks of a recording and how many of them are mostly the frequency: a sound that
// should not be there at all shows up here even beside another.
struct LoudBlocks {
  std::size_t loud = 0;
  std::size_t at = 0;
};
inline LoudBlocks LoudBlocksAt(const std::vector<float>& samples, int rate, double frequency, double level = 0.02) {
  LoudBlocks blocks;
  const std::size_t block = static_cast<std::size_t>(rate / 50);
  for (std::size_t i = 0; i + block <= samples.size(); i += block) {
    double power = 0;
    for (std::size_t j = i; j < i + block; ++j) power += static_cast<double>(samples[j]) * samples[j];
    if (std::sqrt(power / static_cast<double>(block)) < level) continue;
    ++blocks.loud;
    if (ToneFraction(samples, i, i + block, rate, frequency) > 0.5) ++blocks.at;
  }
  return blocks;
}

// One channel of interleaved samples.
inline std::vector<float> Channel(const std::vector<float>& interleaved, int channels, int channel) {
  std::vector<float> out;
  for (std::size_t i = static_cast<std::size_t>(channel); i < interleaved.size(); i += static_cast<std::size_t>(channels))
    out.push_back(interleaved[i]);
  return out;
}

// A stereo tone at half scale as raw float samples at 48 kHz, for paplay --raw.
inline void WriteStereoTone(const std::string& path, double frequency, int seconds) {
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < 48000 * seconds; ++i) {
    float v = static_cast<float>(0.5 * std::sin(2 * M_PI * frequency * i / 48000.0));
    out.write(reinterpret_cast<const char*>(&v), sizeof v);
    out.write(reinterpret_cast<const char*>(&v), sizeof v);
  }
}

// A program started with an argument list (no shell) and stopped when this goes away.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&m_pid, args[0], nullptr, nullptr, args.data(), environ) != 0) m_pid = -1;
  }
  ~BackgroundProcess() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
  }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  bool Started() const { return m_pid > 0; }

 private:
  pid_t m_pid = -1;
};

}  // namespace ulmo::testing
