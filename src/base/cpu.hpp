#pragma once

// What the processor offers, for the loops that choose their block width once at start: they are
// compiled for the wider instructions by a function attribute alone, so that the program still
// runs on every x86-64.

namespace kovra::cpu {

// Whether the processor has AVX2; false where the program is not built for x86-64.
inline bool hasAvx2() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;
#endif
}

}  // namespace kovra::cpu
