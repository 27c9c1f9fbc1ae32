int ostrel_sms_placeholder;
