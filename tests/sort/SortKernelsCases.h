/*
 * Runs a sort kernel on generated keys and compares the outcome with std::sort. allKernels wraps
 * the exported functions in lambdas of one signature, and kernelCase hides their key and companion
 * types behind KernelCase::check, so a test can loop over them with a shape, a length and a seed.
 * Behind check, agreesWithStdSort fills guarded arrays, records the expected rows, and calls the
 * kernel on the middle part. It then looks at the caller's stack, the guards, the key order and
 * the pairing of keys with companions, in that order. The optional hook brackets the kernel call
 * alone.
 */
#pragma once
// Every exported sort kernel run against std::sort on generated input, shared by the kernel tests
// and the failing-allocator program. Only the public header is used, as a plug-in would.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "sort/SortKernels.h"

namespace sortkernels {

// Random keys use the full generated number, and FewDistinct reduces it to 0, 1 or 2 so that long
// runs of ties occur. Sorted and Reversed start as random keys and are arranged afterwards, inside
// the guarded range.
enum class Shape { Random, Sorted, Reversed, FewDistinct };

inline const char* shapeName(Shape s) {
  switch (s) {
    case Shape::Random: return "Random";
    case Shape::Sorted: return "Sorted";
    case Shape::Reversed: return "Reversed";
    case Shape::FewDistinct: return "FewDistinct";
  }
  return "?";
}

// Stands in for an absent companion, so that one check serves kernels with no, one or two
// companion arrays. All values are equal and none is less, so it never decides the order of two
// rows.
struct None {
  bool operator==(const None&) const { return true; }
  bool operator<(const None&) const { return false; }
};

// Keys and companions made from generated numbers; strings live in the pool.
struct Pool {
  // Owns the characters that char* keys point to, so it has to outlive every use of those keys and
  // must not grow once pointers into it are taken.
  std::vector<std::string> strings;
};

template <typename T>
T makeValue(uint64_t v, Pool& pool) {
  if constexpr (std::is_same<T, None>::value) {
    return None{};
  } else if constexpr (std::is_same<T, char*>::value) {
    // Letters of both cases and a byte above 127, lengths 1 to 4, so that prefixes and high bytes meet.
    static const char alphabet[] = {'a', 'B', 'b', 'A', '\xE9', 'z'};
    std::string s;
    // The low two bits pick the length and the rest picks letters in base 6. For v = 9 the length
    // is 2 and v becomes 2, which gives 'b' and then 'a'. FewDistinct yields "a", "aa" and "aaa",
    // each a prefix of the next.
    const int length = 1 + static_cast<int>(v % 4);
    v /= 4;
    for (int i = 0; i < length; ++i) {
      s += alphabet[v % sizeof alphabet];
      v /= sizeof alphabet;
    }
    pool.strings.push_back(s);
    return nullptr;  // pointed at the pool once it stops growing
  } else if constexpr (std::is_same<T, void*>::value) {
    // Addresses across the whole 64-bit range, upper half included.
    return reinterpret_cast<void*>(static_cast<uintptr_t>(v * 0x9E3779B97F4A7C15ULL));
  } else if constexpr (std::is_floating_point<T>::value) {
    // Going through a signed 32-bit value gives both signs and fractions in eighths: 0xFFFFFFFF
    // becomes -1 and then -0.125. NaN cannot arise, which matters because it would break the
    // ordering std::sort requires.
    return static_cast<T>(static_cast<int32_t>(static_cast<uint32_t>(v)) / 8.0);
  } else {
    return static_cast<T>(v);
  }
}

template <typename T>
bool lessOf(const T& a, const T& b) {
  if constexpr (std::is_same<T, char*>::value) {
    // strcmp compares bytes as unsigned char, so '\xE9' sorts after 'z' even where plain char is
    // signed. Equal texts at different addresses count as ties.
    return std::strcmp(a, b) < 0;
  } else if constexpr (std::is_same<T, void*>::value) {
    // Compared as unsigned integers, because the made-up addresses belong to no common array and
    // the built-in pointer order is unspecified for them.
    return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
  } else {
    return a < b;
  }
}

// The companion of element i: unique where the type allows, so that a companion that leaves its
// key shows in the comparison of (key, companion) pairs.
template <typename T>
T companionOf(int i, int which) {
  if constexpr (std::is_same<T, None>::value) {
    return None{};
  } else if constexpr (std::is_same<T, void*>::value) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(i) * 16 + which);
  } else if constexpr (std::is_same<T, char>::value || std::is_same<T, unsigned short>::value) {
    // The factor 7 is odd, so narrowing repeats a value as late as possible: after 256 elements
    // for char and 65536 for unsigned short. In longer char runs two elements can share a
    // companion.
    return static_cast<T>(i * 7 + which);
  } else {
    // Multiples of 3 keep the two companion arrays apart: element 3 gets 10 and 11, element 4 gets
    // 13 and 14. A kernel that mixes up c1 and c2 therefore shows even when both have the same
    // type.
    return static_cast<T>(i * 3 + which);
  }
}

// The common signature for all kernels. The range is [first, end) in indexes from the start of the
// arrays, and stack and capacity are passed by address so that a kernel can replace the block and
// report its new size.
template <typename K, typename C1, typename C2>
using Kernel = std::function<void(K* keys, C1* c1, C2* c2, int first, int end, int** stack, int* capacity)>;

// A caller's stack for the NoAllocation kernels: from malloc, capacity 1, so that the first push
// grows it; freed when the check ends.
struct CallerStack {
  int* data = static_cast<int*>(std::malloc(sizeof(int)));
  int capacity = 1;
  CallerStack() = default;
  CallerStack(const CallerStack&) = delete;
  CallerStack& operator=(const CallerStack&) = delete;
  ~CallerStack() { std::free(data); }
};

// Called with true right before the kernel runs and with false right after it (the
// failing-allocator program switches its allocator there).
using CallHook = void (*)(bool entering);

// Sorts [first, end) of an array with three untouched elements on each side, and compares keys
// and (key, companion) pairs with std::sort of the same input.
template <typename K, typename C1 = None, typename C2 = None>
testing::AssertionResult agreesWithStdSort(const Kernel<K, C1, C2>& kernel, Shape shape, int n, uint32_t seed,
                                           CallHook hook) {
  // The guards also make first nonzero, so a kernel that counts from the start of the array
  // instead of from first is caught.
  constexpr int kGuard = 3;
  const int total = n + 2 * kGuard;
  std::mt19937_64 rng(seed);
  Pool pool;
  std::vector<K> keys(total);
  for (int i = 0; i < total; ++i) {
    const uint64_t v = shape == Shape::FewDistinct ? rng() % 3 : rng();
    keys[i] = makeValue<K>(v, pool);
  }
  if constexpr (std::is_same<K, char*>::value) {
    // makeValue added one string per key, in order, so string i belongs to key i. The pointers are
    // taken only now because a growing vector moves its strings, and short ones may hold their
    // characters inside the moved object.
    for (int i = 0; i < total; ++i) keys[i] = const_cast<char*>(pool.strings[i].c_str());
  }
  auto less = [](const K& a, const K& b) { return lessOf(a, b); };
  if (shape == Shape::Sorted || shape == Shape::Reversed) {
    // Only the middle is arranged; the guards keep their random keys, which need not fit the order
    // of their neighbours.
    std::sort(keys.begin() + kGuard, keys.begin() + kGuard + n, less);
    if (shape == Shape::Reversed) std::reverse(keys.begin() + kGuard, keys.begin() + kGuard + n);
  }
  std::vector<C1> c1(total);
  std::vector<C2> c2(total);
  for (int i = 0; i < total; ++i) {
    // Assigned after the keys are arranged, so each companion belongs to the key now at its index.
    c1[i] = companionOf<C1>(i, 1);
    c2[i] = companionOf<C2>(i, 2);
  }

  using Row = std::tuple<K, C1, C2>;
  // Orders rows by key, then by both companions, through lessOf. The tuple's own operator< would
  // compare char* keys by address instead of by text.
  auto rowLess = [&](const Row& a, const Row& b) {
    if (less(std::get<0>(a), std::get<0>(b))) return true;
    if (less(std::get<0>(b), std::get<0>(a))) return false;
    if (lessOf(std::get<1>(a), std::get<1>(b))) return true;
    if (lessOf(std::get<1>(b), std::get<1>(a))) return false;
    return lessOf(std::get<2>(a), std::get<2>(b));
  };
  std::vector<Row> expected;
  for (int i = kGuard; i < kGuard + n; ++i) expected.emplace_back(keys[i], c1[i], c2[i]);
  std::sort(expected.begin(), expected.end(), rowLess);
  const std::vector<K> keysBefore = keys;
  const std::vector<C1> c1Before = c1;
  const std::vector<C2> c2Before = c2;

  CallerStack stack;
  // The inputs, expected rows, copies and caller's stack are all allocated before this point, so a
  // hook that makes allocation fail does not hit the check's own preparation.
  if (hook) hook(true);
  kernel(keys.data(), c1.data(), c2.data(), kGuard, kGuard + n, &stack.data, &stack.capacity);
  if (hook) hook(false);
  if (stack.capacity < 1 || !stack.data) return testing::AssertionFailure() << "the caller's stack was lost";

  for (int i = 0; i < total; ++i) {
    if (i >= kGuard && i < kGuard + n) continue;
    if (keys[i] != keysBefore[i] || !(c1[i] == c1Before[i]) || !(c2[i] == c2Before[i]))
      return testing::AssertionFailure() << "element " << i << " outside the range moved";
  }
  for (int i = kGuard + 1; i < kGuard + n; ++i) {
    if (less(keys[i], keys[i - 1])) return testing::AssertionFailure() << "keys out of order at " << i;
  }
  std::vector<Row> got;
  for (int i = kGuard; i < kGuard + n; ++i) got.emplace_back(keys[i], c1[i], c2[i]);
  // Kernels may leave equal keys in any order, so both sides are put in the same full order before
  // comparing. Without companions, this still finds a key that was lost or duplicated.
  std::sort(got.begin(), got.end(), rowLess);
  if (got != expected) return testing::AssertionFailure() << "a companion left its key";
  return testing::AssertionSuccess();
}

struct KernelCase {
  const char* name;
  std::function<testing::AssertionResult(Shape, int n, uint32_t seed, CallHook hook)> check;
};

// Blocks template deduction, since a nested type is not deduced from. Calls such as
// kernelCase<void*> leave C1 and C2 to their defaults; deducing them from a lambda, which is not a
// std::function, would fail to compile.
template <typename T>
struct Identity {
  using type = T;
};

// The kernel's types are given, never deduced from the lambda.
template <typename K, typename C1 = None, typename C2 = None>
KernelCase kernelCase(const char* name, typename Identity<Kernel<K, C1, C2>>::type kernel) {
  return {name, [kernel](Shape s, int n, uint32_t seed, CallHook hook) {
            return agreesWithStdSort<K, C1, C2>(kernel, s, n, seed, hook);
          }};
}

using U16 = unsigned short;

// Every kernel but partitionDoubleStar; sortDoubleStar sorts a whole range here (k = -1), its
// doubles laid in an array of their own.
inline std::vector<KernelCase> allKernels() {
  std::vector<KernelCase> cases;
  cases.push_back(kernelCase<char*, int>("sortCharStarInt", [](char** k, int* c, None*, int f, int e, int**, int*) { sortCharStarInt(k, c, f, e); }));
  cases.push_back(kernelCase<double, int>("sortDoubleStar", [](double* k, int* c, None*, int f, int e, int**, int*) {
    // Pointers into a copy of the keys, sorted by the values they point to; a key's companion
    // follows the pointer.
    std::vector<double> values(k, k + e);
    // The copy and the pointers start at index 0, not f, so that an index in p is also an index in
    // k and c.
    std::vector<double*> p(e);
    for (int i = 0; i < e; ++i) p[i] = &values[i];
    sortDoubleStar(p.data(), f, e, -1);
    // Companions are read from a copy because c is overwritten in the same loop. If p[3] ends up
    // pointing at values[4], then k[3] takes values[4] and c[3] takes the old c[4].
    std::vector<int> companions(c, c + e);
    for (int i = f; i < e; ++i) {
      const int from = static_cast<int>(p[i] - values.data());
      k[i] = values[from];
      c[i] = companions[from];
    }
  }));
  cases.push_back(kernelCase<int, int>("sortIntIntNoAllocation", [](int* k, int* c, None*, int f, int e, int** st, int* cap) {
    sortIntIntNoAllocation(k, c, f, e, st, cap);
  }));
  cases.push_back(kernelCase<int, int>("sortIntInt", [](int* k, int* c, None*, int f, int e, int**, int*) { sortIntInt(k, c, f, e); }));
  cases.push_back(kernelCase<double, int>("sortDoubleInt", [](double* k, int* c, None*, int f, int e, int**, int*) { sortDoubleInt(k, c, f, e); }));
  cases.push_back(kernelCase<double, long long>("sortDoubleLong", [](double* k, long long* c, None*, int f, int e, int**, int*) { sortDoubleLong(k, c, f, e); }));
  cases.push_back(kernelCase<double, float>("sortDoubleFloat", [](double* k, float* c, None*, int f, int e, int**, int*) { sortDoubleFloat(k, c, f, e); }));
  cases.push_back(kernelCase<float, int>("sortFloatInt", [](float* k, int* c, None*, int f, int e, int**, int*) { sortFloatInt(k, c, f, e); }));
  cases.push_back(kernelCase<double, void*>("sortDoubleVoidStar", [](double* k, void** c, None*, int f, int e, int**, int*) { sortDoubleVoidStar(k, c, f, e); }));
  cases.push_back(kernelCase<int, void*>("sortIntVoidStar", [](int* k, void** c, None*, int f, int e, int**, int*) { sortIntVoidStar(k, c, f, e); }));
  cases.push_back(kernelCase<int, double>("sortIntDouble", [](int* k, double* c, None*, int f, int e, int**, int*) { sortIntDouble(k, c, f, e); }));
  cases.push_back(kernelCase<double, char>("sortDoubleChar", [](double* k, char* c, None*, int f, int e, int**, int*) { sortDoubleChar(k, c, f, e); }));
  cases.push_back(kernelCase<void*>("sortVoidStar", [](void** k, None*, None*, int f, int e, int**, int*) { sortVoidStar(k, f, e); }));
  cases.push_back(kernelCase<float>("sortFloat", [](float* k, None*, None*, int f, int e, int**, int*) { sortFloat(k, f, e); }));
  cases.push_back(kernelCase<U16>("sortUShortNoAllocation", [](U16* k, None*, None*, int f, int e, int** st, int* cap) {
    sortUShortNoAllocation(k, f, e, st, cap);
  }));
  cases.push_back(kernelCase<double>("sortDoubleNoAllocation", [](double* k, None*, None*, int f, int e, int** st, int* cap) {
    sortDoubleNoAllocation(k, f, e, st, cap);
  }));
  cases.push_back(kernelCase<double>("sortDouble", [](double* k, None*, None*, int f, int e, int**, int*) { sortDouble(k, f, e); }));
  cases.push_back(kernelCase<int>("sortIntNoAllocation", [](int* k, None*, None*, int f, int e, int** st, int* cap) {
    sortIntNoAllocation(k, f, e, st, cap);
  }));
  cases.push_back(kernelCase<unsigned int>("sortUIntNoAllocation", [](unsigned int* k, None*, None*, int f, int e, int** st, int* cap) {
    sortUIntNoAllocation(k, f, e, st, cap);
  }));
  cases.push_back(kernelCase<double, double>("sortDoubleDouble", [](double* k, double* c, None*, int f, int e, int**, int*) { sortDoubleDouble(k, c, f, e); }));
  cases.push_back(kernelCase<float, float>("sortFloatFloatNoAllocation", [](float* k, float* c, None*, int f, int e, int** st, int* cap) {
    sortFloatFloatNoAllocation(k, c, f, e, st, cap);
  }));
  cases.push_back(kernelCase<U16, U16>("sortUShortUShortNoAllocation", [](U16* k, U16* c, None*, int f, int e, int** st, int* cap) {
    sortUShortUShortNoAllocation(k, c, f, e, st, cap);
  }));
  cases.push_back(kernelCase<float, int>("sortFloatIntNoAllocation", [](float* k, int* c, None*, int f, int e, int** st, int* cap) {
    sortFloatIntNoAllocation(k, c, f, e, st, cap);
  }));
  cases.push_back(kernelCase<double, int>("sortDoubleIntNoAllocation", [](double* k, int* c, None*, int f, int e, int** st, int* cap) {
    sortDoubleIntNoAllocation(k, c, f, e, st, cap);
  }));
  cases.push_back(kernelCase<int, float>("sortIntFloatNoAllocation", [](int* k, float* c, None*, int f, int e, int** st, int* cap) {
    sortIntFloatNoAllocation(k, c, f, e, st, cap);
  }));
  cases.push_back(kernelCase<double, double, double>("sortDoubleDoubleDouble", [](double* k, double* c1, double* c2, int f, int e, int**, int*) { sortDoubleDoubleDouble(k, c1, c2, f, e); }));
  cases.push_back(kernelCase<double, double, float>("sortDoubleDoubleFloat", [](double* k, double* c1, float* c2, int f, int e, int**, int*) { sortDoubleDoubleFloat(k, c1, c2, f, e); }));
  cases.push_back(kernelCase<float, int, int>("sortFloatIntInt", [](float* k, int* c1, int* c2, int f, int e, int**, int*) { sortFloatIntInt(k, c1, c2, f, e); }));
  cases.push_back(kernelCase<double, float, int>("sortDoubleFloatInt", [](double* k, float* c1, int* c2, int f, int e, int**, int*) { sortDoubleFloatInt(k, c1, c2, f, e); }));
  cases.push_back(kernelCase<int>("sortInt", [](int* k, None*, None*, int f, int e, int**, int*) { sortInt(k, f, e); }));
  return cases;
}

}  // namespace sortkernels
