#ifndef TARVELIN_SORT_KERNELS_H
#define TARVELIN_SORT_KERNELS_H
/*
 * Plain sort kernels for plug-in modules and other programs that link against libtarvelin.
 * Nothing inside the library calls them. The functions have C linkage, distinct names and C
 * types only, so that a module written in any language can call them.
 *
 * Every sort... function sorts keys[first .. end - 1] in ascending order and moves the
 * elements of its companion arrays (c, c1, c2) at the same positions with their keys. It is an
 * iterative quicksort (median of three, insertion sort up to 7 elements, an explicit stack of
 * pending segments that doubles with realloc); ranges with end <= first + 1 are left as they
 * are. Keys compare with their type's own operators: int signed; unsigned short, unsigned int
 * and pointer values unsigned; float and double as numbers (a NaN has no defined place);
 * C strings byte by byte as unsigned bytes, a prefix before its extensions.
 *
 * The ...NoAllocation kernels take their stack of pending segments from the caller: *stack
 * must come from malloc and hold *capacity ints (*capacity >= 1); it may be null only for a
 * range of fewer than 8 elements. When the kernel grows it with realloc it writes the new
 * pointer and capacity back at once; it never frees it. The caller owns it and may pass it to
 * later calls.
 *
 * When a stack cannot be allocated or grown, the segment that cannot wait on it is sorted in
 * place by a heap sort instead: the result is still sorted and a caller's stack stays valid.
 * Only sortDoubleStar ends the process then (see below).
 */

#if defined(__GNUC__)
#define TARVELIN_SORT_KERNEL __attribute__((visibility("default")))
#else
#define TARVELIN_SORT_KERNEL
#endif

#ifdef __cplusplus
extern "C" {
#endif

TARVELIN_SORT_KERNEL void sortCharStarInt(char** keys, int* c, int first, int end);

/*
 * Sorts the pointers p[first .. end - 1] by the doubles they point to, moving the pointers
 * only. k is the last position that must be in order, -1 for the whole range: afterwards
 * positions first .. k hold the smallest values in ascending order and no value after k is
 * smaller than the one at k (the order after k is unspecified). When its stack cannot be
 * allocated it prints "Out of memory in sort.\n" on the standard output and ends the process
 * with the exit code 200.
 */
TARVELIN_SORT_KERNEL void sortDoubleStar(double** p, int first, int end, int k);

/*
 * One partition step of p[first .. end - 1] around pivot, moving the pointers; returns s such
 * that the values at first .. s - 1 are <= pivot and those at s .. end - 1 are >= pivot. The
 * doubles that p[first] and p[end - 1] point to hold the pivot while the call runs and get
 * their own values back before it returns. A range of fewer than two elements returns first
 * without touching memory.
 */
TARVELIN_SORT_KERNEL int partitionDoubleStar(double** p, int first, int end, double pivot);

TARVELIN_SORT_KERNEL void sortIntIntNoAllocation(int* keys, int* c, int first, int end, int** stack,
                                                 int* capacity);
TARVELIN_SORT_KERNEL void sortIntInt(int* keys, int* c, int first, int end);
TARVELIN_SORT_KERNEL void sortDoubleInt(double* keys, int* c, int first, int end);
TARVELIN_SORT_KERNEL void sortDoubleLong(double* keys, long long* c, int first, int end);
TARVELIN_SORT_KERNEL void sortDoubleFloat(double* keys, float* c, int first, int end);
TARVELIN_SORT_KERNEL void sortFloatInt(float* keys, int* c, int first, int end);
TARVELIN_SORT_KERNEL void sortDoubleVoidStar(double* keys, void** c, int first, int end);
TARVELIN_SORT_KERNEL void sortIntVoidStar(int* keys, void** c, int first, int end);
TARVELIN_SORT_KERNEL void sortIntDouble(int* keys, double* c, int first, int end);
TARVELIN_SORT_KERNEL void sortDoubleChar(double* keys, char* c, int first, int end);
TARVELIN_SORT_KERNEL void sortVoidStar(void** keys, int first, int end);
TARVELIN_SORT_KERNEL void sortFloat(float* keys, int first, int end);
TARVELIN_SORT_KERNEL void sortUShortNoAllocation(unsigned short* keys, int first, int end, int** stack,
                                                 int* capacity);
TARVELIN_SORT_KERNEL void sortDoubleNoAllocation(double* keys, int first, int end, int** stack,
                                                 int* capacity);
TARVELIN_SORT_KERNEL void sortDouble(double* keys, int first, int end);
TARVELIN_SORT_KERNEL void sortIntNoAllocation(int* keys, int first, int end, int** stack, int* capacity);
TARVELIN_SORT_KERNEL void sortUIntNoAllocation(unsigned int* keys, int first, int end, int** stack,
                                               int* capacity);
TARVELIN_SORT_KERNEL void sortDoubleDouble(double* keys, double* c, int first, int end);
TARVELIN_SORT_KERNEL void sortFloatFloatNoAllocation(float* keys, float* c, int first, int end,
                                                     int** stack, int* capacity);
TARVELIN_SORT_KERNEL void sortUShortUShortNoAllocation(unsigned short* keys, unsigned short* c, int first,
                                                       int end, int** stack, int* capacity);
TARVELIN_SORT_KERNEL void sortFloatIntNoAllocation(float* keys, int* c, int first, int end, int** stack,
                                                   int* capacity);
TARVELIN_SORT_KERNEL void sortDoubleIntNoAllocation(double* keys, int* c, int first, int end, int** stack,
                                                    int* capacity);
TARVELIN_SORT_KERNEL void sortIntFloatNoAllocation(int* keys, float* c, int first, int end, int** stack,
                                                   int* capacity);
TARVELIN_SORT_KERNEL void sortDoubleDoubleDouble(double* keys, double* c1, double* c2, int first, int end);
TARVELIN_SORT_KERNEL void sortDoubleDoubleFloat(double* keys, double* c1, float* c2, int first, int end);
TARVELIN_SORT_KERNEL void sortFloatIntInt(float* keys, int* c1, int* c2, int first, int end);
TARVELIN_SORT_KERNEL void sortDoubleFloatInt(double* keys, float* c1, int* c2, int first, int end);
TARVELIN_SORT_KERNEL void sortInt(int* keys, int first, int end);

#ifdef __cplusplus
}
#endif

#endif /* TARVELIN_SORT_KERNELS_H */
