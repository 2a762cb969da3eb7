# Bash completion for vek and veksort.
#
# vek:     options, key commands (-k and a letter), +KEYWORD= settings, and
#          user IDs and key IDs of the public keyring where a user ID is
#          wanted (after -u, after a key command, and as recipients of -e).
# veksort: its sort options (+ ascending, - descending) and keyring files.

_vek_settings="ARMOR= ARMORLINES= AUTOSIGN= BAKRING= BATCHMODE= CERT_DEPTH= CHARSET= CLEARSIG= COMMENT=
COMPLETES_NEEDED= COMPRESS= ENCRYPTTOSELF= FORCE= INTERACTIVE= KEEPBINARY= LANGUAGE= LEGAL_KLUDGE=
MAKERANDOM= MARGINALS_NEEDED= MYETSID= MYNAME= PAGER= PUBRING= RANDSEED= SECRING= SHOWPASS=
STATUSFD= TEXTMODE= TMP= TZFIX= UNKNOWN_CERTS= VERBOSE="

_vek_options="-a -b -c -d -e -f -h -k -l -m -o -p -s -t -u -w -z -@ --"

_vek_key_commands="-kg -ka -kv -kvv -kvc -kx -kxa -kr -krs -ke -ks -kd -kc -km"

# The user IDs (first of each key) and key IDs of the public keyring, one a
# line, as the key listing shows them.
_vek_user_ids() {
    command vek +batchmode +verbose=0 -kv 2>/dev/null | LC_ALL=C sed -n \
        -e 's#^\(pub\|sec\).. *[0-9]*/\([0-9A-F]\{8\}\) [0-9/ ]\{10\} \(.*\)$#0x\2\n\3#p'
}

# Offers the user IDs that start with the current word; they may hold
# blanks, so each is one completion word.
_vek_complete_user_ids() {
    local cur=$1 line
    local IFS=$'\n'
    COMPREPLY=()
    while IFS= read -r line; do
        [[ -n $line && $line == "$cur"* ]] && COMPREPLY+=("$(printf '%q' "$line")")
    done < <(_vek_user_ids)
}

_vek() {
    local cur prev word key_command="" encrypting="" i
    COMPREPLY=()
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}

    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
        -k*) key_command=$word ;;
        -*e*) [[ $word != --* ]] && encrypting=1 ;;
        esac
    done

    case $prev in
    -u | -*u) _vek_complete_user_ids "$cur"; return 0 ;;
    -o | -*o) COMPREPLY=($(compgen -f -- "$cur")); return 0 ;;
    -z | -*z) return 0 ;;
    esac

    case $cur in
    +*)
        local settings word_upper=${cur#+}
        word_upper=${word_upper^^}
        settings=$(printf '%s\n' $_vek_settings | sed 's/^/+/')
        COMPREPLY=($(compgen -W "$settings" -- "+$word_upper"))
        # The program takes keywords in either case: keep what was typed.
        [[ ${#COMPREPLY[@]} -gt 0 && $cur != "+$word_upper" ]] &&
            COMPREPLY=("${COMPREPLY[@],,}")
        compopt -o nospace 2>/dev/null
        return 0
        ;;
    -k*)
        COMPREPLY=($(compgen -W "$_vek_key_commands" -- "$cur"))
        return 0
        ;;
    -@*)
        COMPREPLY=($(compgen -f -P -@ -- "${cur#-@}"))
        return 0
        ;;
    -*)
        COMPREPLY=($(compgen -W "$_vek_options $_vek_key_commands" -- "$cur"))
        return 0
        ;;
    esac

    # A key command's first operand, or a recipient after the input file of
    # an encryption, is a user ID; anything else is a file.
    local operands=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
        -o | -u | -z | -*o | -*u | -*z) ((i++)) ;;
        -* | +*) ;;
        *) ((operands++)) ;;
        esac
    done
    case $key_command in
    -kg) return 0 ;;
    -ka) COMPREPLY=($(compgen -f -- "$cur")); return 0 ;;
    -k?*)
        if ((operands == 0)); then
            _vek_complete_user_ids "$cur"
        else
            COMPREPLY=($(compgen -f -- "$cur"))
        fi
        return 0
        ;;
    esac
    if [[ -n $encrypting ]] && ((operands >= 1)); then
        _vek_complete_user_ids "$cur"
        return 0
    fi
    COMPREPLY=($(compgen -f -- "$cur"))
}

_veksort() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()
    case $cur in
    [-+]*) COMPREPLY=($(compgen -W "+u +ur +k +kr +s +sr +d +dr -u -ur -k -kr -s -sr -d -dr -r" -- "$cur")) ;;
    *) COMPREPLY=($(compgen -f -- "$cur")) ;;
    esac
}

complete -F _vek -o filenames vek
complete -F _veksort -o filenames veksort
