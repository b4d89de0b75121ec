/* Compiled as C: the kernels' header must serve a plug-in module written in C. */
#include "sort/SortKernels.h"

int sortKernelsFromC(void) {
  int keys[9] = {5, 3, 8, 1, 9, 2, 7, 4, 6};
  int c[9] = {50, 30, 80, 10, 90, 20, 70, 40, 60};
  int i;
  sortIntInt(keys, c, 0, 9);
  for (i = 0; i < 9; ++i) {
    if (keys[i] != i + 1 || c[i] != (i + 1) * 10) return 0;
  }
  return 1;
}
