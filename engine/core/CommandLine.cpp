#include "engine/core/CommandLine.h"

namespace {

bool isSeparator(QChar c) {
  return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r');
}

// Reads a run of backslashes at *i. Before a double quote, half of them are copied and an odd
// run turns that quote into a literal one (consumed). Returns true when the quote after an
// even run was left for the caller to treat.
bool readBackslashes(const QString& text, int* i, QString* token) {
  const int n = text.size();
  int k = 0;
  while (*i < n && text[*i] == QLatin1Char('\\')) {
    ++k;
    ++*i;
  }
  if (*i < n && text[*i] == QLatin1Char('"')) {
    token->append(QString(k / 2, QLatin1Char('\\')));
    if (k % 2) {
      token->append(QLatin1Char('"'));
      ++*i;
      return false;
    }
    return true;
  }
  token->append(QString(k, QLatin1Char('\\')));
  return false;
}

}  // namespace

QStringList commandLineToSL(const QString& text) {
  QStringList tokens;
  const int n = text.size();
  int i = 0;
  for (;;) {
    while (i < n && isSeparator(text[i])) ++i;
    if (i >= n) break;
    QString token;
    if (text[i] == QLatin1Char('"')) {
      ++i;  // the opening quote is dropped
      while (i < n) {
        const QChar c = text[i];
        if (c == QLatin1Char('\\')) {
          readBackslashes(text, &i, &token);
          continue;  // an even run leaves its quote to the next turn
        }
        if (c == QLatin1Char('"')) {
          if (i + 1 >= n || isSeparator(text[i + 1])) {
            i += (i + 1 < n) ? 2 : 1;  // the closing quote and the separator after it
            break;
          }
          token.append(QLatin1Char('"'));
          ++i;
          if (i < n && text[i] == QLatin1Char('"')) ++i;
          continue;
        }
        token.append(c);
        ++i;
      }
    } else {
      while (i < n) {
        const QChar c = text[i];
        if (isSeparator(c)) {
          ++i;
          break;
        }
        if (c == QLatin1Char('\\')) {
          if (readBackslashes(text, &i, &token)) ++i;  // the quote after an even run disappears
          continue;
        }
        if (c == QLatin1Char('"')) {
          token.append(QLatin1Char('"'));
          ++i;
          if (i >= n) break;
          if (text[i] != QLatin1Char('"')) token.append(text[i]);
          ++i;
          continue;
        }
        token.append(c);
        ++i;
      }
    }
    tokens.append(token);
  }
  return tokens;
}
