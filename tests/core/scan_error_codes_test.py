#!/usr/bin/env python3
"""The error-code scanner reads what it must: each case is a small source
file and the rows the scanner must list for it (and nothing else)."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scan_error_codes  # noqa: E402


def scan(path, text):
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        with open(os.path.join(root, path), "w") as f:
            f.write(text)
        return [row.split('"')[0].rstrip() for row in scan_error_codes.scan(root)]


class Scanner(unittest.TestCase):
    CASES = [
        # (name, path, source, rows)
        ("a plain code", "net/a.cpp", "constexpr int x = error_code(errnum::enomem, errfile_tcp);\n",
         ["VESK_RAISED(errnum::enomem, errfile_tcp, 0,"]),
        ("a detail", "net/a.cpp", "return error_code(errnum::eio, errfile_http, 5);\n",
         ["VESK_RAISED(errnum::eio, errfile_http, 5,"]),
        ("a call over two lines", "drivers/a.cpp", "return error_code(errnum::enodev,\n    errfile_intel, 0x1f);\n",
         ["VESK_RAISED(errnum::enodev, errfile_intel, 0x1f,"]),
        ("a computed detail", "net/a.cpp", "return error_code(errnum::enotsup, errfile_eapol, type & 0x1f);\n",
         ["VESK_RAISED_ANY_DETAIL(errnum::enotsup, errfile_eapol,"]),
        ("a positive form combined later", "efi/a.cpp",
         "return -static_cast<int>(error_code_positive(errnum::eio, errfile_efi_nii) | s << 8);\n",
         ["VESK_RAISED_ANY_DETAIL(errnum::eio, errfile_efi_nii,"]),
        ("a firmware status", "efi/a.cpp", "return rc_from_efi_status(s, errfile_efi_pci);\n",
         ["VESK_RAISED_PLATFORM(errfile_efi_pci,"]),
        ("a helper and its calls", "cli/a.cpp",
         "int error(errnum generic) { return error_code(generic, errfile_menu_ui); }\n"
         "int f() { if (x) return error(errnum::enomem);\n  return error(errnum::einval); }\n",
         ["VESK_RAISED(errnum::enomem, errfile_menu_ui, 0,", "VESK_RAISED(errnum::einval, errfile_menu_ui, 0,"]),
        ("a helper with a default detail", "cli/a.cpp",
         "int parse_error(errnum generic, u32 detail = 0) { return error_code(generic, errfile_parseopt, detail); }\n"
         "int f() { return parse_error(errnum::erange); }\nint g() { return parse_error(errnum::einval, 3); }\n"
         "int h() { return parse_error(errnum::enodev, detail_named); }\n",
         ["VESK_RAISED(errnum::erange, errfile_parseopt, 0,", "VESK_RAISED(errnum::einval, errfile_parseopt, 3,",
          "VESK_RAISED_ANY_DETAIL(errnum::enodev, errfile_parseopt,"]),
        ("a helper with a fixed class", "drivers/a.cpp",
         "int timed_out(u32 detail) { return error_code(errnum::etimedout, errfile_pcivpd, detail); }\n"
         "int f() { return timed_out(2); }\n",
         ["VESK_RAISED(errnum::etimedout, errfile_pcivpd, 2,"]),
        ("comments and texts are not code", "net/a.cpp",
         "// error_code(errnum::eloop, errfile_dns)\n/* error_code(errnum::epipe, errfile_dns) */\n"
         "puts(\"error_code(errnum::eio, errfile_dns)\");\n", []),
        ("the same code twice is one row", "net/a.cpp",
         "int a = error_code(errnum::eio, errfile_dns);\nint b = error_code(errnum::eio, errfile_dns);\n",
         ["VESK_RAISED(errnum::eio, errfile_dns, 0,"]),
        ("a qualified call and one after an operator", "net/a.cpp",
         "int a = vesk::error_code(errnum::eio, errfile_dns);\nbool b = x && error_code(errnum::eloop, errfile_dns);\n",
         ["VESK_RAISED(errnum::eio, errfile_dns, 0,", "VESK_RAISED(errnum::eloop, errfile_dns, 0,"]),
        ("a member of the same name is not a helper's call", "cli/a.cpp",
         "int error(errnum generic) { return error_code(generic, errfile_menu_ui); }\n"
         "int f() { return ui.error(3) + ui->error(4); }\n", []),
        ("a class that is not a name", "net/a.cpp", "return error_code(kind, errfile_dns);\n",
         ["VESK_UNRESOLVED("]),
        ("a file identity that is not a name", "net/a.cpp", "return error_code(errnum::eio, my_file);\n",
         ["VESK_UNRESOLVED("]),
        ("a helper that is not one line", "cli/a.cpp",
         "int error(errnum generic) {\n  int rc = error_code(generic, errfile_menu_ui);\n  return rc;\n}\n",
         ["VESK_UNRESOLVED("]),
        ("a firmware status without a file name", "efi/a.cpp", "return rc_from_efi_status(s, file);\n",
         ["VESK_UNRESOLVED("]),
        ("outside the product", "tests/a.cpp", "return error_code(errnum::eio, errfile_dns);\n", []),
    ]

    def test_cases(self):
        for name, path, source, rows in self.CASES:
            with self.subTest(name):
                self.assertEqual(scan(path, source), rows)

    def test_rows_name_their_place(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "net"))
            with open(os.path.join(root, "net", "a.cpp"), "w") as f:
                f.write("\n\nreturn error_code(errnum::eio, errfile_dns);\n")
            self.assertEqual(scan_error_codes.scan(root), ['VESK_RAISED(errnum::eio, errfile_dns, 0, "net/a.cpp:3")'])


if __name__ == "__main__":
    unittest.main()
