import sys

def main():
    s = ""
    for i in range(1000000):
        s += str(i % 10)
    print(len(s), s[999990:])
    return 0 if len(s) == 1000000 and s[999990:] == "0123456789" else 1

sys.exit(main())
