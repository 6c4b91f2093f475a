#include "src/service_texts.hpp"

#include "src/service_paths.hpp"

std::string propertyListText() {
  // The std::string makes each + below a concatenation, as two bare literals cannot be added. The
  // constants go in without XML escaping, so they must not hold characters such as & or <.
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\"><dict>\n"
             "  <key>Label</key><string>") +
         helperLabel +
         "</string>\n"
         "  <key>ProgramArguments</key><array><string>" +
         helperPath +
         "</string><string>run</string></array>\n"
         "  <key>RunAtLoad</key><true/>\n"
         "  <key>KeepAlive</key><true/>\n"
         "  <key>StandardErrorPath</key><string>" +
         helperLogPath +
         "</string>\n"
         "</dict></plist>\n";
}

std::string logRotationText() {
  return std::string(
             "# The Velmo Network helper's log, rotated by newsyslog(8); written by its installer.\n"
             "# logfilename                       [owner:group]  mode  count  size(KiB)  when  flags\n") +
         helperLogPath + "   root:wheel     644   5      5120       *     N\n";
}

std::string tokenText(const std::array<unsigned char, 32>& secret) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : secret) {
    // Each byte gives two digits even when it is small: 0x0A becomes 0a.
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
  }
  return text + "\n";
}
