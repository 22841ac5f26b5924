// lang.h - translation of the program's fixed texts
//
// Every fixed English text (messages with their codes, button words) is
// passed through lang_get before it is shown. A site language file maps the
// English texts to its own; without one the English texts are used.
//
// The translation of a text that is used as a printf format must take the
// same arguments in the same order. lang_read checks that: a translation
// whose conversions differ from its English text is ignored (and logged),
// so a broken language file can never make a format read past its
// arguments. lang_get carries format_arg, so the compiler checks the
// arguments against the English text.
//
// State:    the translation table, English mode, the name of the file last
//           read; owned here, reset by lang_reset().
// Limits:   kLangPairs = 1000 pairs; lines of kLangLineMax = 511 bytes.
// Failures: an unopenable file logs "Could not open language file %s\n" at
//           error level and switches to English.
#pragma once

#include <string>
#include <string_view>

namespace ondral {

inline constexpr int kLangPairs = 1000;
inline constexpr std::size_t kLangLineMax = 511;

// lang_read - loads a language file; 1 when read (or already loaded), 0
// otherwise (English mode).
int lang_read(const std::string& path);

// lang_english - switches to English mode.
void lang_english();

// lang_file - the language file the texts come from ("" in English mode).
[[nodiscard]] std::string lang_file();

// lang_get - the translation of an English text, or the text itself. The
// result lives until the process ends.
[[nodiscard]] const char* lang_get(const char* english) __attribute__((format_arg(1)));

// lang_find - the translation (possibly empty), "" for an empty argument,
// or the English text when there is no entry (logged).
[[nodiscard]] const char* lang_find(const char* english) __attribute__((format_arg(1)));

// nlang_get - a text deliberately left untranslated.
[[nodiscard]] inline const char* nlang_get(const char* s) __attribute__((format_arg(1)));
inline const char* nlang_get(const char* s) { return s; }

// lang_conversions - the arguments a printf format reads, as a comparable
// text (one token per argument: star widths, length and kind of each
// conversion). Used to refuse translations that read other arguments.
[[nodiscard]] std::string lang_conversions(std::string_view fmt);

void lang_reset();

}  // namespace ondral
