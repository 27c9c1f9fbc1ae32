int ostrel_app_placeholder;
