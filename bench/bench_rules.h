// The rules file of the filter benchmarks: 30 statements that a careful
// administrator might write (rexp on Subject and From, matchone and
// matchall on Newsgroups, isbinary, size, lines, exists, one then/else
// block). An ordinary article passes all of them. Header-only.
#pragma once

inline constexpr const char* bench_rules_text =
    "# 30 statements\n"
    "$bad = \"viagra|casino|\" + \"lottery\"\n"
    "if (rexp(subject, \"free money\")) reject \"s1\"\n"
    "if (rexp(subject, \"^make .* fast$\")) reject \"s2\"\n"
    "if (rexp(subject, \"(winner|prize)s?\")) reject \"s3\"\n"
    "if (rexp(subject, $bad)) reject \"s4\"\n"
    "if (rexp(subject, \"[0-9]{9,}\")) reject \"s5\"\n"
    "if (rexp(from, \"@spam\\.example\")) reject \"f1\"\n"
    "if (rexp(from, \"^bulk[0-9]+@\")) reject \"f2\"\n"
    "if (rexp(from, \"mass.?mail\")) reject \"f3\"\n"
    "if (rexp(from, \"no-?reply\")) reject \"f4\"\n"
    "if (rexp_case(from, \"SPAMMER\")) reject \"f5\"\n"
    "if (matchone(newsgroups, \"alt.binaries.*\")) setflag(bin_group)\n"
    "if (matchall(newsgroups, \"bench.*,comp.*\")) add(text_groups, 1)\n"
    "if (isbinary()) and (!isflag(bin_group)) setflag(misplaced)\n"
    "if (isflag(misplaced)) and (size() > 100000) reject \"large binary in a text group\"\n"
    "if (size() > 5000000) reject \"too big\"\n"
    "if (lines() > 20000) reject \"too long\"\n"
    "if (!exists(message-id)) reject \"no id\"\n"
    "if (exists(x-no-archive)) setflag(noarchive)\n"
    "if (exists(control)) then\n"
    "  if (isin(control, \"cancel\")) setflag(cancel)\n"
    "  print \"control\"\n"
    "else\n"
    "  add(plain, 1)\n"
    "end if\n"
    "if (isin(organization, \"spam hosting\")) reject \"org\"\n"
    "if (strcmp(newsgroups, \"junk\")) reject \"junk\"\n"
    "if (ishtml()) and (isflag(text_groups)) reject \"html\"\n"
    "if (isuuencoded()) and (get(text_groups) > 0) reject \"uu in text\"\n"
    "if (get(plain) > 5) reject \"never\"\n"
    "if (lines() < 1) reject \"empty\"\n";
