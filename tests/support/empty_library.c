/* A shared library that defines nothing of its own: the end-to-end tests install it under the
   name of a library that kovra loads at run time, to see kovra run without a usable copy. */
int kovra_empty_library_marker;
