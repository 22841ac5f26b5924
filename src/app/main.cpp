// main.cpp - the ondral CGI program
#include "app/dispatch.h"

int main(int argc, char** argv) { return ondral::request_main(argc, argv); }
