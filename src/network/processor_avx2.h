#pragma once
// Whether the processor runs AVX2 code. The loops written for 256-bit
// registers (the input blob's passes, the suppression's overlaps) are chosen
// by it at run time, so the build needs no instruction-set flag.
namespace odp {

bool processor_has_avx2();

}  // namespace odp
