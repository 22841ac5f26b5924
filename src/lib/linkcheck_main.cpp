// linkcheck_main.cpp - the program each layer's whole archive is linked
// into at build time. It runs nothing: linking it proves that every call
// the layer makes has a definition in the layer or below it.
int main() { return 0; }
