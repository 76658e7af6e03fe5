# Sourced by run.sh and memory.sh: the input file gen.py writes for each program.
input_of() {
    case "$1" in
        logreport) echo access.log ;;
        wordcount) echo words.txt ;;
        jsontransform) echo orders.json ;;
        report) echo ledger.txt ;;
        walk) echo tree.txt ;;
        *) echo "$(basename "$0"): unknown program $1" >&2; exit 2 ;;
    esac
}
