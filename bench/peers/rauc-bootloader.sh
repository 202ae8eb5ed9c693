#!/bin/sh
# RAUC's custom boot loader backend for the guest, which boots from no slot
# it keeps: B is current and primary, every slot is good, and marking one
# primary or its state is accepted and forgotten.
case $1 in
    get-primary | get-current) echo B ;;
    get-state) echo good ;;
    set-primary | set-state) ;;
    *) exit 1 ;;
esac
