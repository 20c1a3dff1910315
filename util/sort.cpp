/* Sorting and binary search over arrays of 32-bit keys. */
