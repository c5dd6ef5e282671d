#include <gtest/gtest.h>

#include <initializer_list>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "httpserver/ui/ui.h"

namespace fp::ui {
namespace {

struct Case {
  std::string name, in, want;
};

// Each case through one minifier; a failure names its case.
void ExpectMinified(std::string (*minify)(std::string_view), std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(minify(c.in), c.want);
  }
}

TEST(MinifyHTML, Cases) {
  ExpectMinified(MinifyHTML, {
      {"paragraphs side by side", "<p>a</p>\n\n\n<p>b</p>", "<p>a</p><p>b</p>"},
      {"space and tab in text", "<p>one \ttwo</p>", "<p>one two</p>"},
      {"comment dropped, conditional kept", "<!-- x --><b>y</b><!--[if IE]>z<![endif]-->",
       "<b>y</b><!--[if IE]>z<![endif]-->"},
      {"line edges", "  <div>\n    text\n  </div>  ", "<div>\ntext\n</div>"},
      {"pre kept whole in any case", "<PRE>  a\n\n  b <!-- c --></PRE>\n  <i>x</i>", "<PRE>  a\n\n  b <!-- c --></PRE>\n<i>x</i>"},
      {"script kept", "<script>\n  // c\n  let a  =  1;\n</script>", "<script>\n  // c\n  let a  =  1;\n</script>"},
      {"script without its end is minified", "<script>\n  a  b", "<script>\na b"},
      {"text keeps multi-byte characters", "<p>  ação  </p>", "<p> ação </p>"},
  });
  // Twelve and more saved blocks come back in their places.
  std::string in, want;
  for (int i = 0; i < 13; ++i) {
    std::string block = "<pre>  " + std::to_string(i) + "  </pre>";
    in += block + "\n  ";
    // A saved block is no tag while the rest is minified: the line break
    // after it stays.
    want += (i ? "\n" : "") + block;
  }
  EXPECT_EQ(MinifyHTML(in), want);
}

TEST(MinifyCSS, Cases) {
  EXPECT_EQ(MinifyCSS("/* c */\n.a , .b  {\n  color : red ;\n  margin: 0 ;\n}\n\n\n.c > .d { x: y }"),
            ".a,.b{color:red;margin:0}.c>.d{x:y}");
}

TEST(MinifyJS, Cases) {
  ExpectMinified(MinifyJS, {
      {"comment line goes", "a();\n    // note\nb();", "a();\nb();"},
      {"trailing comment stays", "    c(); // why", "c(); // why"},
      {"blank lines", "x\n\n\n\ny  \n", "x\ny"},
  });
}

TEST(MinifiedFS, ByExtensionAndBuiltOnce) {
  FileSet files{{"a.CSS", "x { y : z ; }"}, {"noext", "  keep  "}, {"favicon.ico", std::string("\0\1  ", 4)},
                {"views/v.html", "<p>a</p>\n<p>b</p>"}};
  auto set = BuildMinifiedFS(files);
  EXPECT_EQ(set.at("a.CSS").Bytes, "x{y:z}");
  EXPECT_EQ(set.at("noext").Bytes, "  keep  ");
  EXPECT_EQ(set.at("favicon.ico").Bytes, files.at("favicon.ico"));
  EXPECT_EQ(set.at("views/v.html").Bytes, "<p>a</p><p>b</p>");
  EXPECT_EQ(set.at("views/v.html").Mode, 0644u);

  std::vector<const MinifiedSet*> seen(8);
  std::latch go(8);
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < 8; ++i) {
      ts.emplace_back([&, i] {
        go.arrive_and_wait();
        seen[static_cast<std::size_t>(i)] = &MinifiedFS();
      });
    }
  }
  for (auto* p : seen) EXPECT_EQ(p, &MinifiedFS());
  EXPECT_TRUE(MinifiedFS().count("shell.html"));
  EXPECT_TRUE(MinifiedFS().count("favicon.ico"));
}

// The executable carries exactly the console's files: the shell, its two
// scripts, the style sheet, the icon and one markup file per view.
TEST(ConsoleFiles, EmbeddedSet) {
  std::vector<std::string> paths;
  for (const auto& [path, bytes] : FS()) {
    paths.push_back(path);
    EXPECT_FALSE(bytes.empty()) << path;
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"app.js", "favicon.ico", "i18n.js", "shell.html", "style.css",
                                              "views/live.html", "views/metrics.html", "views/overview.html",
                                              "views/server.html", "views/settings.html"}));
  // The page loads its scripts in order: translation first.
  const std::string& shell = MinifiedFS().at("shell.html").Bytes;
  auto i18n = shell.find("/ui/i18n.js");
  auto app = shell.find("/ui/app.js");
  ASSERT_NE(i18n, std::string::npos);
  ASSERT_NE(app, std::string::npos);
  EXPECT_LT(i18n, app);
}

}  // namespace
}  // namespace fp::ui
